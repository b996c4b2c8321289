// The times of camera-style inputs (RTP, program stream), which carry presentation times only
// and, for RTP, one unrelated clock per track: every track of one input is put on one time
// base near 0, and the decode times of video are derived from the presentation order.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"

namespace remux {

// Where an input's AV packet times come from.
enum class AvPacketTimes : uint8_t {
  kAsIs,        // decode and presentation times, taken as they are
  kTrackClock,  // presentation times on each track's own clock (RTP): tracks start anew
  kInputClock,  // presentation times on one clock for the whole input (program stream)
};

// Decode times, in milliseconds, of pictures fed in decode order with their presentation
// times. A picture is decoded at the presentation time of the picture `depth` places earlier
// in presentation order, so decode times rise and never pass the presentation time once the
// reorder depth is known. The depth comes from the SPS (LearnAvcSps / LearnHevcSps) and is
// raised whenever the stream shows a deeper reordering than that.
class VideoDtsDeriver {
 public:
  static constexpr int kMaxDepth = 16;
  // A presentation time this far before the last decode time starts the timeline afresh.
  static constexpr int64_t kJumpMs = 1000;

  // NAL unit with its header; a unit that does not parse changes nothing.
  void LearnAvcSps(std::span<const uint8_t> nal);
  void LearnHevcSps(std::span<const uint8_t> nal);
  // The decode time of the next picture.
  int64_t Next(int64_t pts);

  int Depth() const { return depth_; }
  // Room the first pictures need before their presentation times (depth from an SPS x frame
  // duration); 0 while no SPS was learnt.
  int64_t Preroll() const { return fromSps_ ? depth_ * frameMs_ : 0; }
  std::optional<int64_t> LastDts() const { return lastDts_; }

 private:
  void setFromSps(int depth, double fps);
  void learn(int64_t pts);

  std::vector<int64_t> pending_;  // min-heap: presentation times not yet used as decode times
  std::deque<int64_t> recent_;    // the latest presentation times, for the observed depth
  int depth_ = 0;
  bool fromSps_ = false;
  int64_t frameMs_ = 40;
  std::optional<int64_t> lastDts_;
};

// Maps the times of one input's tracks onto one time base whose first packet lands at the
// preroll: with kTrackClock each track counts from its own first packet (their clocks are
// unrelated), with kInputClock every track counts from the input's first packet. Times before
// the origin become 0.
class AvPacketTimeBase {
 public:
  static constexpr int64_t kInputPrerollMs = 100;  // least preroll on one input clock
  // preroll is read at the first call only.
  int64_t Map(bool video, AvPacketTimes kind, int64_t t, int64_t preroll);

 private:
  std::optional<int64_t> preroll_;
  std::optional<int64_t> audio_, video_, input_;
};

}  // namespace remux
