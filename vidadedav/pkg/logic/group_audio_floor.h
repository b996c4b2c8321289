// The fan-out's guard that keeps each player's sound in time order.
#pragma once

#include <cstdint>

#include "vidadedav/pkg/base/rtmp_msg.h"

namespace logic::detail {

// A player's sound never goes back in time. Inputs deliver sound late (RTP and SRT up to
// 300 ms after the pictures of its time): a player that joined at a key frame would get the
// sound of the pictures before it afterwards, and one fed the cached GOP sound older than what
// it already has. Such sound is not sent to it; a step back of more than 10 s is the input
// starting again and passes.
class AudioFloor {
 public:
  // Whether the player takes the message; notes the key frame it starts at and its sound.
  bool Pass(const base::RtmpMsg& m) {
    uint32_t ts = m.Header.TimestampAbs;
    if (m.IsVideoKeyNalu() && !set_) {
      floor_ = ts;
      set_ = true;
    }
    if (!m.IsAudioDataMsg()) return true;
    if (set_) {
      auto behind = static_cast<int32_t>(floor_ - ts);
      if (behind > 0 && behind <= 10000) return false;
    }
    floor_ = ts;
    set_ = true;
    return true;
  }

 private:
  uint32_t floor_ = 0;
  bool set_ = false;
};

}  // namespace logic::detail
