// The SRT stream id of a connection request ("#!::h=NAME,m=publish|request"): which stream,
// which role, and the stream authentication secret ("vaz_secret=...") when it carries one.
#pragma once

#include <string>
#include <string_view>

namespace srt {

enum class StreamMode { Reject, Publish, Subscribe };

struct StreamInfo {
  std::string StreamName;
  StreamMode Mode = StreamMode::Reject;
  bool Encrypt = false;
  // The value of a "vaz_secret" item, as a URL query value (percent-encoded); empty: none.
  std::string Secret;
};

// Never fails: items that cannot be read are skipped.
StreamInfo GetStreamInfo(std::string_view streamId);
// The stream id with the value of every "vaz_secret" item replaced by "***" (logs, URLs).
std::string RedactStreamId(std::string_view streamId);

}  // namespace srt
