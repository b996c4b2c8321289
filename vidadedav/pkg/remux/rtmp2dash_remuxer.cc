#include "vidadedav/pkg/remux/rtmp2dash_remuxer.h"

#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace remux {

Rtmp2DashRemuxer::Rtmp2DashRemuxer(IRtmp2DashMuxerObserver* observer) : observer_(observer), log_(Log()) {
  vmux_.WithLog(log_);
  amux_.WithLog(log_);
}

Rtmp2DashRemuxer& Rtmp2DashRemuxer::WithLog(vorniklog::Logger log) {
  log_ = log;
  vmux_.WithLog(log);
  amux_.WithLog(std::move(log));
  return *this;
}

void Rtmp2DashRemuxer::Push(const base::RtmpMsg& msg) {
  if (start_.Done()) {
    if (!IsFmp4SeqHeader(msg)) pack(msg);
    return;
  }
  if (start_.Push(msg)) drain();
}

void Rtmp2DashRemuxer::drain() {
  if (const auto& v = start_.VideoHeader()) {
    vCodec_ = NewFmp4VideoCodec(*v);
    if (vCodec_) vmux_.AddVideoTrack(vCodec_);
    auto init = vmux_.GetInitMp4();
    if (observer_) observer_->OnDashVideoInitFmp4(std::move(init), vCodec_);
  }
  if (const auto& a = start_.AudioHeader()) {
    aCodec_ = NewFmp4AudioCodec(*a);
    if (aCodec_) amux_.AddAudioTrack(aCodec_);
    auto init = amux_.GetInitMp4();
    if (observer_) observer_->OnDashAudioInitFmp4(std::move(init), aCodec_);
  }
  for (const auto& m : start_.Drain()) pack(m);
}

void Rtmp2DashRemuxer::pack(const base::RtmpMsg& msg) {
  fmp4::Muxer* m = msg.IsVideo() ? &vmux_ : (msg.IsAudio() ? &amux_ : nullptr);
  if (!m) return;
  auto s = m->Pack(msg);
  if (s && observer_) observer_->OnDashSample(*s, msg);
}

}  // namespace remux
