#include "vidadedav/pkg/remux/dummy_audio_filter.h"

#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace remux {

namespace {
constexpr uint8_t kAacSeqHeader[] = {0xAF, 0x00, 0x11, 0x90};
constexpr uint8_t kAacFrame[] = {0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
constexpr uint32_t kUnset = 0xFFFFFFFF;
}  // namespace

DummyAudioFilter::DummyAudioFilter(std::string uk, int waitAudioMs, std::function<void(base::RtmpMsg)> onPop)
    : uk_(std::move(uk)), waitAudioMs_(static_cast<uint32_t>(std::max(waitAudioMs, 0))), onPop_(std::move(onPop)),
      log_(Log()) {}

base::RtmpMsg DummyAudioFilter::MakeAac(bool seqHeader, uint32_t ts) const {
  static const base::SharedBytes kSeq = base::SharedBytes::Copy(std::span<const uint8_t>(kAacSeqHeader));
  static const base::SharedBytes kFrame = base::SharedBytes::Copy(std::span<const uint8_t>(kAacFrame));
  base::RtmpMsg m;
  m.Payload = seqHeader ? kSeq : kFrame;
  m.Header.Csid = 6;
  m.Header.MsgTypeId = base::kRtmpTypeIdAudio;
  m.Header.MsgStreamId = 1;
  m.Header.MsgLen = static_cast<uint32_t>(m.Payload.size());
  m.Header.TimestampAbs = ts;
  return m;
}

void DummyAudioFilter::Feed(const base::RtmpMsg& msg) {
  if (stage_ == 2) {
    Pop(msg);
    return;
  }
  if (stage_ == 3) {
    HandleDummy(msg);
    return;
  }
  const uint8_t type = msg.Header.MsgTypeId;
  if (type == base::kRtmpTypeIdAudio) {
    for (auto& m : earlyStageQueue_) Pop(std::move(m));
    earlyStageQueue_.clear();
    earlyStageQueue_.shrink_to_fit();
    Pop(msg);
    stage_ = 2;
    return;
  }
  if (type == base::kRtmpTypeIdMetadata || (type == base::kRtmpTypeIdVideo && msg.IsVideoKeySeqHeader())) {
    earlyStageQueue_.push_back(msg.Clone());
    return;
  }
  if (type != base::kRtmpTypeIdVideo) return;
  const uint32_t ts = msg.Header.TimestampAbs;
  if (firstVideoTs_ == kUnset) {
    earlyStageQueue_.push_back(msg.Clone());
    firstVideoTs_ = ts;
    return;
  }
  if (ts - firstVideoTs_ < waitAudioMs_) {
    earlyStageQueue_.push_back(msg.Clone());
    return;
  }
  log_.Debugf("[{}] start make dummy audio.", uk_);
  stage_ = 3;
  auto queued = std::move(earlyStageQueue_);
  earlyStageQueue_.clear();
  for (auto& m : queued) HandleDummy(m);
  HandleDummy(msg);
}

void DummyAudioFilter::HandleDummy(const base::RtmpMsg& msg) {
  const uint8_t type = msg.Header.MsgTypeId;
  if (type == base::kRtmpTypeIdAudio) {
    log_.Warnf("[{}] recv audio but we are making dummy audio.", uk_);
    return;
  }
  if (type == base::kRtmpTypeIdMetadata) {
    Pop(msg);
    return;
  }
  const uint32_t ts = msg.Header.TimestampAbs;
  if (type == base::kRtmpTypeIdVideo && msg.IsVideoKeySeqHeader()) {
    Pop(MakeAac(true, ts));
    Pop(msg);
    return;
  }
  if (prevAudioTs_ == kUnset) {
    ++audioCount_;
    Pop(MakeAac(false, ts));
    Pop(msg);
    prevAudioTs_ = ts;
    return;
  }
  for (;;) {
    uint32_t duration = (audioCount_ % 3 == 1 || audioCount_ % 3 == 2) ? 21 : 22;
    uint32_t next = prevAudioTs_ + duration;
    // Compared as a signed distance so that the 32-bit wrap is handled like any other step.
    int64_t diff = static_cast<int32_t>(ts - next);
    if (diff >= 0) {
      ++audioCount_;
      Pop(MakeAac(false, next));
      if (diff <= 1000) {
        prevAudioTs_ = next;
        continue;
      }
      prevAudioTs_ = ts;
      Pop(msg);
      return;
    }
    if (-diff > 1000) {
      ++audioCount_;
      Pop(MakeAac(false, next));
      prevAudioTs_ = ts;
    }
    Pop(msg);
    return;
  }
}

}  // namespace remux
