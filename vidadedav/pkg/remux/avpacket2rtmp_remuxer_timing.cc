#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer_timing.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "vidadedav/pkg/avc/sps.h"
#include "vidadedav/pkg/hevc/sps.h"

namespace remux {

namespace {
constexpr uint32_t kAvcProfileBaseline = 66;
}

void VideoDtsDeriver::setFromSps(int depth, double fps) {
  fromSps_ = true;
  depth_ = std::max(depth_, std::clamp(depth, 0, kMaxDepth));
  if (fps >= 1 && fps <= 240) frameMs_ = std::max<int64_t>(1, std::lround(1000 / fps));
}

void VideoDtsDeriver::LearnAvcSps(std::span<const uint8_t> nal) {
  avc::SpsContext ctx;
  if (avc::ParseSps(nal, ctx)) return;
  const avc::Sps& s = ctx.Sps;
  const double fps = s.Fps();
  // Pictures come out in decode order with picture order count type 2, and in Baseline.
  if (s.PicOrderCntType == 2 || s.Profile == kAvcProfileBaseline) return setFromSps(0, fps);
  if (s.VUI && s.VUI->BitstreamRestrictionFlag) return setFromSps(static_cast<int>(s.VUI->MaxNumReorderFrames), fps);
}

void VideoDtsDeriver::LearnHevcSps(std::span<const uint8_t> nal) {
  auto s = hevc::parseSps(nal);
  if (!s || s->SubLayeringOrderingInfos.empty()) return;
  double fps = 0;
  if (s->VUI && s->VUI->TimingInfoPresentFlag && s->VUI->NumUnitsInTick > 0)
    fps = static_cast<double>(s->VUI->TimeScale) / static_cast<double>(s->VUI->NumUnitsInTick);
  setFromSps(s->SubLayeringOrderingInfos.back().MaxNumReorderPics, fps);
}

// The number of recent pictures decoded earlier but presented later is a reorder depth the
// stream needs at least.
void VideoDtsDeriver::learn(int64_t pts) {
  const auto later = std::count_if(recent_.begin(), recent_.end(), [&](int64_t p) { return p > pts; });
  depth_ = std::max(depth_, static_cast<int>(std::min<int64_t>(later, kMaxDepth)));
  recent_.push_back(pts);
  if (recent_.size() > static_cast<size_t>(kMaxDepth)) recent_.pop_front();
}

int64_t VideoDtsDeriver::Next(int64_t pts) {
  if (lastDts_ && pts + kJumpMs < *lastDts_) {
    pending_.clear();
    recent_.clear();
    lastDts_.reset();
  }
  learn(pts);
  pending_.push_back(pts);
  std::push_heap(pending_.begin(), pending_.end(), std::greater<>());
  int64_t dts;
  if (pending_.size() > static_cast<size_t>(depth_)) {
    std::pop_heap(pending_.begin(), pending_.end(), std::greater<>());
    dts = pending_.back();
    pending_.pop_back();
  } else {
    // The first pictures: one frame apart before the earliest presentation time.
    const auto missing = static_cast<int64_t>(depth_) + 1 - static_cast<int64_t>(pending_.size());
    dts = pending_.front() - missing * frameMs_;
  }
  if (lastDts_ && dts <= *lastDts_) dts = *lastDts_ + 1;  // may pass pts: a deeper order than known
  if (!lastDts_ && dts < 0) dts = 0;
  lastDts_ = dts;
  return dts;
}

int64_t AvPacketTimeBase::Map(bool video, AvPacketTimes kind, int64_t t, int64_t preroll) {
  // On one clock, a track may start a little before the packet that arrives first (the sound
  // of a picture still being gathered): room for it rather than times held at 0.
  if (!preroll_) preroll_ = std::max<int64_t>(preroll, kind == AvPacketTimes::kInputClock ? kInputPrerollMs : 0);
  std::optional<int64_t>& origin = kind == AvPacketTimes::kTrackClock ? (video ? video_ : audio_) : input_;
  if (!origin) origin = t;
  return std::max<int64_t>(t - *origin + *preroll_, 0);
}

}  // namespace remux
