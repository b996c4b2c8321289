#include "vidadedav/pkg/srt/stream_id.h"

namespace srt {

StreamInfo GetStreamInfo(std::string_view sid) {
  StreamInfo info;
  size_t start = sid.find_first_not_of("#!:");
  if (start == std::string_view::npos) return info;
  sid.remove_prefix(start);
  while (true) {
    size_t comma = sid.find(',');
    std::string_view item = sid.substr(0, comma);
    size_t eq = item.find('=');
    if (eq == 1) {
      std::string_view value = item.substr(2);
      value = value.substr(0, value.find('='));
      if (item[0] == 'h') {
        info.StreamName = std::string(value);
      } else if (item[0] == 'm') {
        if (value == "publish") info.Mode = StreamMode::Publish;
        else if (value == "request") info.Mode = StreamMode::Subscribe;
      }
    }
    if (comma == std::string_view::npos) break;
    sid.remove_prefix(comma + 1);
  }
  return info;
}

}  // namespace srt
