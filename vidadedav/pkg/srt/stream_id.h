// The SRT stream id of a connection request ("#!::h=NAME,m=publish|request"): which stream
// and which role.
#pragma once

#include <string>
#include <string_view>

namespace srt {

enum class StreamMode { Reject, Publish, Subscribe };

struct StreamInfo {
  std::string StreamName;
  StreamMode Mode = StreamMode::Reject;
  bool Encrypt = false;
};

// Never fails: items that cannot be read are skipped.
StreamInfo GetStreamInfo(std::string_view streamId);

}  // namespace srt
