/*
 * Reads playlist text in one forward pass: tag lines set pending state, and the next address line
 * uses it up as a variant or a segment. Addresses go through ResolveUrl, whose result must pass
 * IsSafeHttpUrl, so those stored are absolute http or https. The first fault ends the parse with a
 * reason and no partial playlist. Parsing works on views into the caller's text, but the Playlist
 * holds its own strings.
 */
#include "vidadedav/pkg/hlsclient/m3u8.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace hlsclient {

namespace {

using Result = std::expected<Playlist, std::string>;

// Only s is folded, so p must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

std::string_view SchemeEnd(std::string_view url) {
  if (StartsWithNoCase(url, "https://")) return url.substr(0, 8);
  if (StartsWithNoCase(url, "http://")) return url.substr(0, 7);
  return {};
}

// unsigned char keeps bytes from 0x80 up out of the c < 0x20 test, so UTF-8 passes.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == ' ') return true;
  return false;
}

// CR goes only from the end, which handles CRLF lines; one inside stays for HasControl to refuse.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The whole trimmed text must be a number: "" and "2x" fail. A negative one is written to out
// before it is refused, so out means nothing after false.
bool ToInt(std::string_view s, int64_t& out) {
  s = Trim(s);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
}

bool ToDouble(std::string_view s, double& out) {
  s = Trim(s);
  if (s.empty() || s.size() > 32) return false;
  std::string tmp(s);
  char* end = nullptr;
  out = std::strtod(tmp.c_str(), &end);
  // The range test also drops "nan" and "inf", which strtod accepts.
  return end == tmp.c_str() + tmp.size() && out >= 0 && out < 1e9;
}

// The value of one attribute of an attribute list (quoted strings unquoted).
std::string Attr(std::string_view list, std::string_view name) {
  // An absent name, an unclosed quote and an empty value all give an empty string, so callers
  // cannot tell them apart.
  size_t i = 0;
  while (i < list.size()) {
    size_t eq = list.find('=', i);
    if (eq == std::string_view::npos) return {};
    std::string_view key = Trim(list.substr(i, eq - i));
    size_t v = eq + 1, end;
    std::string_view value;
    if (v < list.size() && list[v] == '"') {
      size_t close = list.find('"', v + 1);
      if (close == std::string_view::npos) return {};
      value = list.substr(v + 1, close - v - 1);
      // Searching from the closing quote skips commas inside the value: after CODECS="a,b",X=1 the
      // next key is X.
      end = list.find(',', close);
    } else {
      end = list.find(',', v);
      value = list.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v);
    }
    if (key == name) return std::string(value);
    if (end == std::string_view::npos) return {};
    i = end + 1;
  }
  return {};
}

}  // namespace

bool IsSafeHttpUrl(std::string_view url) {
  std::string_view scheme = SchemeEnd(url);
  if (scheme.empty() || url.size() > kMaxLineBytes || HasControl(url)) return false;
  std::string_view rest = url.substr(scheme.size());
  size_t slash = rest.find_first_of("/?#");
  return (slash == std::string_view::npos ? rest.size() : slash) > 0;
}

std::expected<std::string, std::string> ResolveUrl(std::string_view base, std::string_view ref) {
  if (!IsSafeHttpUrl(base)) return std::unexpected("m3u8: bad base address");
  if (ref.empty() || ref.size() > kMaxLineBytes || HasControl(ref)) return std::unexpected("m3u8: bad address");
  std::string out;
  size_t colon = ref.find(':');
  size_t firstSep = ref.find_first_of("/?#");
  // A colon marks a scheme only before the first separator: "data:x" is absolute, "a?t=1:2" is
  // relative.
  if (colon != std::string_view::npos && (firstSep == std::string_view::npos || colon < firstSep)) {
    out = std::string(ref);  // absolute: its own scheme
  } else {
    std::string_view scheme = SchemeEnd(base);
    std::string_view rest = base.substr(scheme.size());
    size_t pathAt = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, pathAt);
    std::string_view path = pathAt == std::string_view::npos ? std::string_view("/") : rest.substr(pathAt);
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty()) path = "/";
    if (ref.starts_with("//")) {
      out = std::string(scheme.substr(0, scheme.size() - 2)) + std::string(ref);
    } else if (ref.front() == '/') {
      out = std::string(scheme) + std::string(authority) + std::string(ref);
    } else if (ref.front() == '?') {
      out = std::string(scheme) + std::string(authority) + std::string(path) + std::string(ref);
    } else {
      std::string_view dir = path.substr(0, path.rfind('/') + 1);
      out = std::string(scheme) + std::string(authority) + std::string(dir) + std::string(ref);
    }
  }
  // The scheme of an absolute ref is judged only here, and a join of two short parts can still
  // exceed the length limit.
  if (!IsSafeHttpUrl(out)) return std::unexpected("m3u8: address is not http or https");
  return out;
}

Result ParsePlaylist(std::string_view text, std::string_view baseUrl) {
  if (text.size() > kMaxPlaylistBytes) return std::unexpected("m3u8: playlist too large");
  if (!IsSafeHttpUrl(baseUrl)) return std::unexpected("m3u8: bad playlist address");
  // A UTF-8 byte order mark would make the first line differ from #EXTM3U.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Playlist pl;
  bool first = true;
  double pendingDuration = -1;
  bool pendingDisc = false;
  Variant pendingVariant;
  bool variantPending = false;
  int64_t seq = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.size() > kMaxLineBytes) return std::unexpected("m3u8: line too long");
    line = Trim(line);
    // Stands before the blank-line skip, so an empty line ahead of the header is refused.
    if (first) {
      if (line != "#EXTM3U") return std::unexpected("m3u8: missing #EXTM3U");
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (line.starts_with("#EXTINF:")) {
        std::string_view v = line.substr(8);
        if (!ToDouble(v.substr(0, v.find(',')), pendingDuration)) return std::unexpected("m3u8: bad #EXTINF");
      } else if (line.starts_with("#EXT-X-TARGETDURATION:")) {
        if (!ToInt(line.substr(22), pl.TargetDuration)) return std::unexpected("m3u8: bad #EXT-X-TARGETDURATION");
      } else if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
        if (!ToInt(line.substr(22), pl.MediaSequence)) return std::unexpected("m3u8: bad #EXT-X-MEDIA-SEQUENCE");
        // Numbers the segments that follow: with 41 the next gets 41, the one after 42. Segments
        // already stored keep theirs.
        seq = pl.MediaSequence;
      } else if (line == "#EXT-X-ENDLIST") {
        pl.EndList = true;
      } else if (line == "#EXT-X-DISCONTINUITY") {
        pendingDisc = true;
      } else if (line.starts_with("#EXT-X-KEY:")) {
        std::string method = Attr(line.substr(11), "METHOD");
        // A key tag without METHOD counts as encrypted too, and a later NONE does not clear the
        // flag.
        if (method != "NONE") pl.Encrypted = true;
      } else if (line.starts_with("#EXT-X-MAP:")) {
        auto u = ResolveUrl(baseUrl, Attr(line.substr(11), "URI"));
        if (!u) return std::unexpected(u.error());
        pl.MapUri = *u;
      } else if (line.starts_with("#EXT-X-STREAM-INF:")) {
        std::string_view attrs = line.substr(18);
        // Starts afresh, so nothing from an earlier variant carries over.
        pendingVariant = Variant{};
        int64_t bw = 0;
        // A missing or bad BANDWIDTH leaves 0 and is no error.
        if (ToInt(Attr(attrs, "BANDWIDTH"), bw)) pendingVariant.Bandwidth = bw;
        pendingVariant.Codecs = Attr(attrs, "CODECS");
        variantPending = true;
      }
      continue;  // other tags and comments
    }
    auto u = ResolveUrl(baseUrl, line);
    if (!u) return std::unexpected(u.error());
    if (variantPending) {
      if (pl.Variants.size() >= kMaxEntries) return std::unexpected("m3u8: too many variants");
      pendingVariant.Uri = *u;
      pl.Variants.push_back(std::move(pendingVariant));
      pl.Multivariant = true;
      variantPending = false;
    } else {
      if (pendingDuration < 0) return std::unexpected("m3u8: segment without #EXTINF");
      if (pl.Segments.size() >= kMaxEntries) return std::unexpected("m3u8: too many segments");
      pl.Segments.push_back(Segment{*u, pendingDuration, seq++, pendingDisc});
      // Both pending values belong to one segment; without this reset the next address would pass
      // without its own #EXTINF.
      pendingDuration = -1;
      pendingDisc = false;
    }
  }
  // Reached when the loop never ran, as with empty text.
  if (first) return std::unexpected("m3u8: missing #EXTM3U");
  if (pl.Multivariant && !pl.Segments.empty()) return std::unexpected("m3u8: variants and segments in one playlist");
  return pl;
}

}  // namespace hlsclient
