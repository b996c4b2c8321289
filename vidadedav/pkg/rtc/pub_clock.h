// The presentation times of a WebRTC publisher's tracks, in milliseconds on one clock from the
// session's first frame. The tracks' RTP clocks start at unrelated random values, and the video
// starts later than the sound (at its first key frame): each track is placed by the arrival of
// its first frame, and its later frames follow its RTP times (arrival jitters, RTP does not).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace rtc {

class PubClock {
 public:
  using Clock = std::chrono::steady_clock;
  enum Track { kVideo = 0, kAudio = 1 };

  // The time of a frame of the track: its RTP time in milliseconds (unwrapped) and when its
  // first packet arrived. A B-frame may come before the picture the track started at.
  int64_t Map(Track t, int64_t rtpMs, Clock::time_point arrived);

 private:
  std::optional<Clock::time_point> start_;
  std::array<std::optional<int64_t>, 2> offset_;  // session time less RTP time, per track
};

}  // namespace rtc
