// Downloaded parts appended into a merged MP4: any input either fails cleanly or is written
// out, and the output never holds a second ftyp or moov. Each input is split at its middle
// into two parts appended one after the other.
// fuzz-sources: lib/recording/cloud/merge.cc
// fuzz-deps: rec_cloud
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/recording/cloud/fmp4.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::FILE* Part(const uint8_t* data, size_t size) {
  std::FILE* f = std::tmpfile();
  if (f && size) std::fwrite(data, 1, size, f);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* out = std::tmpfile();
  if (!out) return 0;
  {
    cloud::Fmp4 m(out);
    size_t half = size / 2;
    for (auto [p, n] : {std::pair{data, half}, std::pair{data + half, size - half}}) {
      std::FILE* part = Part(p, n);
      if (!part) break;
      auto r = m.ProcessMP4(part);
      std::fclose(part);
      if (!r) break;
    }
  }
  // Top-level boxes of the output: at most one ftyp and one moov.
  std::fseek(out, 0, SEEK_END);
  long len = std::ftell(out);
  std::vector<uint8_t> b(static_cast<size_t>(len > 0 ? len : 0));
  std::rewind(out);
  if (!b.empty()) Check(std::fread(b.data(), 1, b.size(), out) == b.size());
  std::fclose(out);
  int ftyp = 0, moov = 0;
  for (size_t at = 0; at + 8 <= b.size();) {
    uint64_t s = uint64_t{b[at]} << 24 | uint64_t{b[at + 1]} << 16 | uint64_t{b[at + 2]} << 8 | b[at + 3];
    if (s == 1 && at + 16 <= b.size()) {
      s = 0;
      for (int i = 8; i < 16; ++i) s = s << 8 | b[at + static_cast<size_t>(i)];
    } else if (s == 0) {
      s = b.size() - at;
    }
    if (s < 8) break;
    ftyp += std::memcmp(&b[at + 4], "ftyp", 4) == 0;
    moov += std::memcmp(&b[at + 4], "moov", 4) == 0;
    at += s;
  }
  Check(ftyp <= 1 && moov <= 1);
  return 0;
}
