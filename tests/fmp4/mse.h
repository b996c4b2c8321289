// Feeds fMP4 segments to headless Chromium's MediaSource through a local page and reports
// what it made of them: "unsupported", "error:<text>" or the buffered ranges "s-e;...".
#pragma once

#include <string>
#include <vector>

#include "tests/fmp4/peer.h"

namespace fmp4peer {

// Packs all segments as Base64 text into one HTML page, lets Chromium run it and reads the verdict
// from the dumped DOM. The page's script appends a segment, waits for updateend and then appends
// the next, because a SourceBuffer refuses data while it is still updating. When none are left it
// writes the buffered ranges into the result element as R[...], which MseCheck cuts out.
inline std::string Base64(const std::vector<uint8_t>& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes form 24 bits, read as four 6-bit indexes: 4D 61 6E becomes TWFu.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One or two leftover bytes are padded with zero bits and '=' to four characters: 4D alone
  // becomes TQ==.
  if (i + 1 == b.size()) {
    uint32_t v = b[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == b.size()) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

inline bool HaveChromium() { return Run("command -v chromium").rc == 0; }

// The segments are appended in the given order, so the initialization segment comes first. mime
// lands inside a single-quoted script string: it may hold double quotes but no single ones.
inline std::string MseCheck(const TempDir& dir, const std::string& mime, const std::vector<std::vector<uint8_t>>& segs) {
  std::string page = R"(<!doctype html><html><body><div id="result">pending</div><script>
const mime = ')" + mime + R"(';
const segs = [)";
  for (const auto& s : segs) page += "'" + Base64(s) + "',";
  page += R"(];
function done(t) { document.getElementById('result').textContent = 'R[' + t + ']'; }
function b64(s) { const b = atob(s); const u = new Uint8Array(b.length); for (let i = 0; i < b.length; i++) u[i] = b.charCodeAt(i); return u; }
if (!window.MediaSource || !MediaSource.isTypeSupported(mime)) { done('unsupported'); } else {
  const ms = new MediaSource();
  const v = document.createElement('video');
  v.src = URL.createObjectURL(ms);
  ms.addEventListener('sourceopen', () => {
    const sb = ms.addSourceBuffer(mime);
    let i = 0;
    sb.addEventListener('error', () => done('error:sourcebuffer'));
    sb.addEventListener('updateend', () => {
      if (i < segs.length) { sb.appendBuffer(b64(segs[i++])); return; }
      const r = []; for (let k = 0; k < sb.buffered.length; k++) r.push(sb.buffered.start(k).toFixed(2) + '-' + sb.buffered.end(k).toFixed(2));
      done(r.join(';'));
    });
    try { sb.appendBuffer(b64(segs[i++])); } catch (e) { done('error:' + e); }
  });
  v.addEventListener('error', () => done('error:media ' + (v.error ? v.error.message : '')));
}
</script></body></html>)";
  std::string path = dir / "mse.html";
  std::vector<uint8_t> bytes(page.begin(), page.end());
  WriteFile(path, bytes);
  // The virtual time budget gives the page's asynchronous steps time to finish before the DOM is
  // dumped, and timeout ends a browser that hangs.
  auto r = Run("timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
               "--disable-component-update --user-data-dir=" + (dir / "profile") +
               " --virtual-time-budget=10000 --dump-dom file://" + path);
  // The dump also contains the script, whose text has its own R[, so the result element has to
  // stay ahead of it in the page. R[0.00-2.00] yields 0.00-2.00.
  auto a = r.out.find("R["), b = r.out.find("]", a == std::string::npos ? 0 : a);
  if (a == std::string::npos || b == std::string::npos) return "no result: " + r.out.substr(0, 400);
  return r.out.substr(a + 2, b - a - 2);
}

}  // namespace fmp4peer
