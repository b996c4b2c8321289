#include "vidadedav/pkg/remux/rtmp2fmp4_remuxer.h"

#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace remux {

Rtmp2Fmp4Remuxer::Rtmp2Fmp4Remuxer(IRtmp2Fmp4muxerObserver* observer) : observer_(observer), log_(Log()) {
  mux_.WithLog(log_);
}

Rtmp2Fmp4Remuxer& Rtmp2Fmp4Remuxer::WithLog(vorniklog::Logger log) {
  log_ = log;
  mux_.WithLog(std::move(log));
  return *this;
}

void Rtmp2Fmp4Remuxer::Push(const base::RtmpMsg& msg) {
  if (start_.Done()) {
    if (!IsFmp4SeqHeader(msg)) pack(msg);
    return;
  }
  if (start_.Push(msg)) drain();
}

void Rtmp2Fmp4Remuxer::drain() {
  if (const auto& v = start_.VideoHeader()) {
    if (auto c = NewFmp4VideoCodec(*v)) mux_.AddVideoTrack(std::move(c));
  }
  if (const auto& a = start_.AudioHeader()) {
    if (auto c = NewFmp4AudioCodec(*a)) mux_.AddAudioTrack(std::move(c));
  }
  auto init = mux_.GetInitMp4();
  if (observer_) observer_->OnInitFmp4(std::move(init));
  for (const auto& m : start_.Drain()) pack(m);
}

void Rtmp2Fmp4Remuxer::openPart() {
  currentPart_.emplace(nextPartId_++, mux_.AudioTimeScale(), mux_.AudioTrack ? mux_.AudioTrack->TrackId : 0);
  // A little more than last time: a GOP a frame longer does not double the lists.
  auto room = [](uint32_t n) { return n ? n + n / 16 + 2 : 0; };
  currentPart_->Reserve(room(lastVideoSamples_), room(lastAudioSamples_));
}

bool Rtmp2Fmp4Remuxer::emitPart(int64_t endDts, bool last) {
  fmp4::Fragment f;
  const size_t videoN = currentPart_->VideoSampleCount(), audioN = currentPart_->AudioSampleCount();
  if (fmp4::Error e = currentPart_->EncodeFragment(endDts, last, f)) {
    if (!last) log_.Errorf("encode muxer part failed: {}", e.Text());
    return false;
  }
  int64_t d = currentPart_->Duration();
  currentPart_.reset();
  lastVideoSamples_ = static_cast<uint32_t>(videoN), lastAudioSamples_ = static_cast<uint32_t>(audioN);
  if (observer_) observer_->OnFmp4Fragment(std::move(f), d, last);
  return true;
}

bool Rtmp2Fmp4Remuxer::closePart(int64_t endDts) { return emitPart(endDts, false); }

bool Rtmp2Fmp4Remuxer::overBound(const fmp4::PartSample& s) {
  if (!currentPart_ || maxPartBytes_ <= 0) return false;
  if (currentPart_->PayloadBytes() + static_cast<int64_t>(s.Size()) <= maxPartBytes_) return false;
  if (!overWarned_) {
    overWarned_ = true;
    log_.Warnf("fmp4 part over {} bytes without a key frame, closed there.", maxPartBytes_);
  }
  return true;
}

void Rtmp2Fmp4Remuxer::pack(const base::RtmpMsg& msg) {
  auto s = mux_.Pack(msg);
  if (!s) return;
  if (start_.VideoHeader()) {
    if (msg.IsVideo() && msg.IsVideoKeyNalu()) {
      if (currentPart_ && currentPart_->VideoSampleCount() >= kMinVideoSamplesPerPart) {
        if (!closePart(s->Dts)) return;
        overWarned_ = false;
      }
    }
    if (overBound(*s) && !closePart(s->Dts)) currentPart_.reset();
    if (!currentPart_) openPart();
    if (msg.IsVideo()) {
      currentPart_->WriteVideo(std::move(*s));
    } else {
      currentPart_->WriteAudio(std::move(*s));
    }
    return;
  }
  if (currentPart_ && currentPart_->HasAudio() && currentPart_->AudioPartDuration() >= kAudioOnlyPartNs) {
    if (!closePart(s->Dts)) return;
    overWarned_ = false;
  }
  if (overBound(*s) && !closePart(s->Dts)) currentPart_.reset();
  if (!currentPart_) openPart();
  currentPart_->WriteAudio(std::move(*s));
}

void Rtmp2Fmp4Remuxer::FlushLastSegment() {
  if (!currentPart_) return;
  emitPart(0, true);
  currentPart_.reset();
}

}  // namespace remux
