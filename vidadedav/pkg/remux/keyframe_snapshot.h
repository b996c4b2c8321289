// The key frame of an H.264 or H.265 RTMP video stream as a still picture: the parameter sets
// of the latest sequence header, then the key frame's NAL units, all behind start codes (what
// a decoder reads as one picture, and what the snapshot cache keeps).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"

namespace remux {

class KeyFrameSnapshot {
 public:
  // Takes every video message of one stream in order; answers the picture for a key frame
  // whose parameter sets are known, nothing for any other message.
  std::optional<std::vector<uint8_t>> Feed(const base::RtmpMsg& msg);
  void Reset() { head_.clear(); }

 private:
  std::vector<uint8_t> head_;  // parameter sets of the current sequence header, Annex-B
  uint8_t codec_ = 0;          // the codec of head_
};

}  // namespace remux
