#include "lib/recording/m3u8/m3u8.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace m3u8 {

void MediaPlaylist::Append(std::string_view uri, double durationS, bool discontinuity) {
  segments_.push_back({uri, durationS, discontinuity});
}

std::string MediaPlaylist::Encode() const {
  double longest = 0;
  size_t bytes = 96;
  for (const auto& s : segments_) {
    longest = std::max(longest, s.Duration);
    bytes += s.URI.size() + 24 + (s.Discontinuity ? 21 : 0);
  }
  std::string out;
  out.reserve(bytes);
  out += "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:0\n";
  fmt::format_to(std::back_inserter(out), "#EXT-X-TARGETDURATION:{}\n", static_cast<int64_t>(std::ceil(longest)));
  // Recordings mostly repeat one segment length: its line is formatted once per change.
  float lastDuration = std::numeric_limits<float>::quiet_NaN();
  std::string extinf;
  for (const auto& s : segments_) {
    if (s.Discontinuity) out += "#EXT-X-DISCONTINUITY\n";
    // Single precision, as players were given it before.
    const float d = static_cast<float>(s.Duration);
    if (!(d == lastDuration)) {
      extinf = fmt::format("#EXTINF:{:.3f},\n", d);
      lastDuration = d;
    }
    out += extinf;
    out += s.URI;
    out += '\n';
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

}  // namespace m3u8
