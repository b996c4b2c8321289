/*
 * Walks a stream id item by item, split at commas, once to read the stream name, role and secret
 * and once to copy it with secrets masked.
 */
#include "vidadedav/pkg/srt/stream_id.h"

namespace srt {

namespace {

constexpr std::string_view kSecretKey = "vaz_secret";

}  // namespace

StreamInfo GetStreamInfo(std::string_view sid) {
  StreamInfo info;
  size_t start = sid.find_first_not_of("#!:");
  if (start == std::string_view::npos) return info;
  sid.remove_prefix(start);
  while (true) {
    size_t comma = sid.find(',');
    std::string_view item = sid.substr(0, comma);
    size_t eq = item.find('=');
    // Keys of one letter. Their value ends at a second '=', so "h=a=b" gives "a"; a repeated key
    // overwrites the earlier value, but an unknown mode leaves the role as it was.
    if (eq == 1) {
      std::string_view value = item.substr(2);
      value = value.substr(0, value.find('='));
      if (item[0] == 'h') {
        info.StreamName = std::string(value);
      } else if (item[0] == 'm') {
        if (value == "publish") info.Mode = StreamMode::Publish;
        else if (value == "request") info.Mode = StreamMode::Subscribe;
      }
    } else if (eq != std::string_view::npos && item.substr(0, eq) == kSecretKey) {
      // Unlike the values above, a secret keeps any further '=': "vaz_secret=x=y" gives "x=y".
      info.Secret = std::string(item.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    sid.remove_prefix(comma + 1);
  }
  return info;
}

std::string RedactStreamId(std::string_view sid) {
  std::string out;
  out.reserve(sid.size());
  while (true) {
    size_t comma = sid.find(',');
    std::string_view item = sid.substr(0, comma);
    // The key may follow the "#!::" prefix in the first item.
    size_t key = item.find_first_not_of("#!:");
    size_t eq = item.find('=');
    if (key != std::string_view::npos && eq != std::string_view::npos && item.substr(key, eq - key) == kSecretKey) {
      out.append(item.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(item);
    }
    if (comma == std::string_view::npos) break;
    out += ',';
    sid.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace srt
