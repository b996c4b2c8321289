#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

#include <algorithm>

#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/hevc/hevc.h"

namespace remux {

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("remux");
  return l;
}

namespace {

constexpr uint8_t kAudH264[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
constexpr uint8_t kAudH265[] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x10};
constexpr uint8_t kStartCode4[] = {0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kStartCode3[] = {0x00, 0x00, 0x01};
constexpr size_t kVideoOutInitial = 1 << 20;
constexpr uint64_t kAudioSnapTicks = 900;  // 10 ms
constexpr uint64_t kAudioRunTicks = 13500;  // 150 ms of AAC frames in one PES at most
constexpr uint64_t kAudioMaxDelayByVideo = 27000;  // audio held no longer than 300 ms of video
// Sound this much older than the first picture is of another timeline, not merely late.
constexpr int32_t kAudioBeforeStartMs = 1000;

std::string HeaderText(const base::RtmpHeader& h) {
  return fmt::format("{{Csid:{} MsgLen:{} MsgTypeId:{} MsgStreamId:{} TimestampAbs:{}}}", h.Csid, h.MsgLen,
                     h.MsgTypeId, h.MsgStreamId, h.TimestampAbs);
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// Codec ids that a payload too short for its header reads as "none".
int VideoCodecIdOf(const base::RtmpMsg& m) { return m.Payload.empty() ? -1 : m.VideoCodecId(); }
int AudioCodecIdOf(const base::RtmpMsg& m) {
  if (m.Payload.empty()) return -1;
  if ((m.Payload[0] >> 4) == base::kRtmpSoundFormatExHeader && m.Payload.size() < 5) return -1;
  return m.AudioCodecId();
}

}  // namespace

void rtmp2MpegtsFilter::Push(const base::RtmpMsg& msg) {
  if (done_) {
    observer_->onPop(msg);
    return;
  }
  data_.push_back(msg.Clone());
  if (msg.IsAudio()) {
    if (int id = AudioCodecIdOf(msg); id >= 0) audioCodecId_ = id;
  } else if (msg.IsVideo()) {
    if (int id = VideoCodecIdOf(msg); id >= 0) videoCodecId_ = id;
  }
  if ((audioCodecId_ != -1 && videoCodecId_ != -1) || data_.size() >= kMaxMsgSize) drain();
}

void rtmp2MpegtsFilter::drain() {
  std::vector<uint8_t> b = mpegts::PackPat();
  std::vector<uint8_t> pmt = mpegts::PackPmt(videoCodecId_, audioCodecId_);
  b.insert(b.end(), pmt.begin(), pmt.end());
  observer_->onPatPmt(std::move(b));
  done_ = true;
  std::vector<base::RtmpMsg> queued = std::move(data_);
  data_.clear();
  for (const auto& m : queued) observer_->onPop(m);
}

Rtmp2MpegtsRemuxer::Rtmp2MpegtsRemuxer(IRtmp2MpegtsRemuxerObserver* observer)
    : uk_(base::GenUkRtmp2MpegtsRemuxer()), observer_(observer), filter_(this), log_(Log()) {
  videoOut_.reserve(kVideoOutInitial);
  log_.Debugf("[{}] NewRtmp2MpegtsRemuxer", uk_);
}

Rtmp2MpegtsRemuxer& Rtmp2MpegtsRemuxer::WithLog(vorniklog::Logger log) {
  log_ = std::move(log);
  return *this;
}

void Rtmp2MpegtsRemuxer::FeedRtmpMessage(const base::RtmpMsg& msg) { filter_.Push(msg); }

void Rtmp2MpegtsRemuxer::onPatPmt(std::vector<uint8_t> b) { observer_->OnPatPmt(std::move(b)); }

void Rtmp2MpegtsRemuxer::onPop(const base::RtmpMsg& msg) {
  if (msg.IsAudio()) {
    switch (AudioCodecIdOf(msg)) {
      case base::kRtmpSoundFormatAac:
      case base::kRtmpSoundFormatOpus:
      case base::kRtmpSoundFormatEac3:
        feedAudio(msg);
        return;
      case base::kRtmpSoundFormatG711A:
      case base::kRtmpSoundFormatG711U:
        // No TS form of G.711 plays in the usual players: the video goes out alone.
        if (!g711Dropped_) {
          g711Dropped_ = true;
          log_.Infof("[{}] G.711 audio is left out of the MPEG-TS output: no player decodes it there.", uk_);
        }
        return;
      default:
        return;
    }
  }
  if (msg.IsVideo() && !msg.Payload.empty()) feedVideo(msg);
}

// Both tracks run on one timeline: the first message of either is 0 and the other track starts
// at its distance from that message (a remuxer made for one player starts at a key frame, and
// the sound that follows it is not at exactly its time). Sound a little older than the start
// belongs to pictures before it and is left out; anything else older starts at 0.
std::optional<uint64_t> Rtmp2MpegtsRemuxer::adjustDts(const base::RtmpMsg& msg, std::optional<base::DtsDecoder>& dec) {
  const uint32_t ts = msg.Header.TimestampAbs;
  if (!dec) {
    if (!origin_) origin_ = ts;
    const int32_t ahead = static_cast<int32_t>(ts - *origin_);
    if (ahead < 0 && msg.IsAudio() && ahead > -kAudioBeforeStartMs) return std::nullopt;
    dec.emplace(90000, ts, int64_t{std::max(ahead, 0)} * 1000000);
  }
  // Whole milliseconds on a 90 kHz clock: always a multiple of 90 ticks.
  const int64_t ns = dec->Decode(ts);
  return static_cast<uint64_t>(ns / 1000000 * 90);
}

void Rtmp2MpegtsRemuxer::feedVideo(const base::RtmpMsg& msg) {
  std::span<const uint8_t> payload = msg.Payload.span();
  if (payload.size() <= 5) {
    log_.Warnf("[{}] rtmp msg too short, ignore. header={}, payload={}", uk_, HeaderText(msg.Header),
               base::HexDump(payload));
    return;
  }
  const int codecId = msg.VideoCodecId();
  if (codecId != base::kRtmpCodecIdAvc && codecId != base::kRtmpCodecIdHevc) return;
  const bool hevc = codecId == base::kRtmpCodecIdHevc;
  if (payload[0] == 0x17 && payload[1] == 0x00) {
    auto r = avc::SpsPpsSeqHeader2Annexb(payload);
    if (!r) {
      log_.Errorf("[{}] cache spspps failed. err={}", uk_, r.error().Text());
      spspps_.clear();
    } else {
      spspps_ = std::move(*r);
    }
    return;
  }
  if (msg.IsHevcKeySeqHeader()) {
    auto r = (payload[0] & 0x80) ? hevc::VpsSpsPpsEnhancedSeqHeader2Annexb(payload)
                                 : hevc::VpsSpsPpsSeqHeader2Annexb(payload);
    if (!r) {
      log_.Errorf("[{}] cache vpsspspps failed. err={}", uk_, r.error().Text());
      spspps_.clear();
    } else {
      spspps_ = std::move(*r);
    }
    return;
  }

  videoOut_.clear();
  size_t offset = 5;
  if (hevc && msg.IsEnhanced() && (payload[0] & 0x0F) == base::kRtmpExPacketTypeCodedFrames) offset = 8;
  if (payload.size() <= offset) return;
  bool spsppsSent = false;
  bool emitted = false;
  bool dropped = false;
  std::span<const uint8_t> sps, vps;
  auto err = avc::IterateNaluAvcc(payload.subspan(offset), [&](std::span<const uint8_t> nal) {
    if (dropped || nal.empty()) return;
    const int t = hevc ? hevc::ParseNaluType(nal[0]) : (nal[0] & 0x1F);
    if (!hevc) {
      if (t == 9) return;
      if (t == 7) {
        sps = nal;
        return;
      }
      if (t == 8) {
        if (!sps.empty()) {
          spspps_.clear();
          Append(spspps_, kStartCode4);
          Append(spspps_, sps);
          Append(spspps_, kStartCode4);
          Append(spspps_, nal);
        }
        return;
      }
    } else {
      if (t == 35 || t == 39 || t == 40) return;
      if (t == 32) {
        vps = nal;
        return;
      }
      if (t == 33) {
        sps = nal;
        return;
      }
      if (t == 34) {
        if (!vps.empty() && !sps.empty()) {
          spspps_.clear();
          for (auto ps : {vps, sps, nal}) {
            Append(spspps_, kStartCode4);
            Append(spspps_, ps);
          }
        }
        return;
      }
    }
    if (!emitted) {
      if (hevc) Append(videoOut_, kAudH265);
      else Append(videoOut_, kAudH264);
    }
    const bool irap = hevc ? (t >= 16 && t <= 23) : t == 5;
    if (irap) {
      if (!spsppsSent) {
        if (spspps_.empty()) {
          dropped = true;
          return;
        }
        Append(videoOut_, spspps_);
        spsppsSent = true;
      }
    } else if (hevc || t == 1) {
      spsppsSent = false;
    }
    if (videoOut_.empty()) Append(videoOut_, kStartCode4);
    else Append(videoOut_, kStartCode3);
    Append(videoOut_, nal);
    emitted = true;
  });
  if (err) {
    log_.Errorf("[{}] iterate nalu failed. err={}, header={}, payload={}", uk_, err.Text(), HeaderText(msg.Header),
                base::HexDumpPrefix(payload, 32));
    return;
  }
  if (dropped) {
    log_.Warnf("[{}] append spspps by not exist.", uk_);
    return;
  }
  if (!emitted) return;
  const std::optional<uint64_t> mapped = adjustDts(msg, videoDtsDecoder_);
  if (!mapped) return;
  const uint64_t dts = *mapped;
  const bool key = msg.IsVideoKeyNalu();
  const bool heldAudio = !audioCacheFrames_.empty();
  // The audio held at a key frame is older than it and goes out first: a segment or a player
  // that starts at the key frame then begins with sound of its own time, not of the group
  // before.
  if (heldAudio && (key || audioCacheFirstFramePts_ + kAudioMaxDelayByVideo < dts)) FlushAudio();
  if (key) lastKeyDts_ = dts;
  mpegts::Frame f;
  f.Cc = videoCc_;
  f.Dts = dts;
  f.Cts = msg.Cts();
  f.Pts = dts + uint64_t{f.Cts} * 90;
  f.Key = key;
  f.Raw = videoOut_;
  f.Pid = mpegts::kPidVideo;
  f.Sid = mpegts::kStreamIdVideo;
  onFrame(f, key && (!ascCtx_ || !opened_ || heldAudio));
  videoCc_ = f.Cc;
}

void Rtmp2MpegtsRemuxer::feedAudio(const base::RtmpMsg& msg) {
  std::span<const uint8_t> payload = msg.Payload.span();
  if (payload.size() <= 2) {
    log_.Warnf("[{}] rtmp msg too short, ignore. header={}, payload={}", uk_, HeaderText(msg.Header),
               base::HexDump(payload));
    return;
  }
  const int codecId = msg.AudioCodecId();
  if (codecId == base::kRtmpSoundFormatAac) {
    if (payload[1] == 0) {
      // A sequence header configures; it never becomes a sample.
      aac::AscContext ctx;
      if (auto e = ctx.Unpack(payload.subspan(2)); e) {
        ascCtx_.reset();
        log_.Errorf("[{}] cache aac seq header failed. err={}", uk_, e.Text());
      } else {
        ascCtx_ = ctx;
      }
      return;
    }
    if (!ascCtx_) {
      log_.Warnf("[{}] feed audio message but aac seq header not exist.", uk_);
      return;
    }
  }
  if (codecId == base::kRtmpSoundFormatEac3 && payload.size() <= 5) return;
  const std::optional<uint64_t> mapped = adjustDts(msg, audioDtsDecoder_);
  if (!mapped) return;
  const uint64_t dts = *mapped;
  switch (codecId) {
    case base::kRtmpSoundFormatAac: {
      // A run never spans the time of the latest key frame: sound that comes late (RTP inputs
      // send it in bunches) is then in PES of its own, before the sound of the key frame's time.
      const bool crossesKey = lastKeyDts_ && audioCacheFirstFramePts_ < *lastKeyDts_ && dts >= *lastKeyDts_;
      if (!audioCacheFrames_.empty() && (crossesKey || audioCacheFirstFramePts_ + kAudioRunTicks < dts)) FlushAudio();
      if (audioCacheFrames_.empty()) audioCacheFirstFramePts_ = dts;
      std::span<const uint8_t> au = payload.subspan(2);
      const size_t at = audioCacheFrames_.size();
      audioCacheFrames_.resize(at + aac::kAdtsHeaderLength);
      // The header describes the bytes that follow it (the RTMP header's length may lie).
      ascCtx_->PackToAdtsHeader(std::span<uint8_t>(audioCacheFrames_).subspan(at, aac::kAdtsHeaderLength),
                                static_cast<int>(au.size()));
      Append(audioCacheFrames_, au);
      ++audioCacheAacFrames_;
      return;
    }
    case base::kRtmpSoundFormatOpus:
      // One PES per message: the frame after its one-byte header.
      FlushAudio();
      audioCacheFirstFramePts_ = dts;
      Append(audioCacheFrames_, payload.subspan(1));
      FlushAudio();
      return;
    case base::kRtmpSoundFormatEac3:
      FlushAudio();
      audioCacheFirstFramePts_ = dts;
      Append(audioCacheFrames_, payload.subspan(5));
      FlushAudio();
      return;
    default:
      return;
  }
}

void Rtmp2MpegtsRemuxer::FlushAudio() {
  if (audioCacheFrames_.empty()) return;
  uint64_t pts = audioCacheFirstFramePts_;
  if (audioCacheAacFrames_ > 0) {
    // Millisecond time stamps run up to 1 ms behind the samples already sent; a run that would
    // start inside the previous one starts where that one ends, so audio never goes backwards.
    if (audioNextPts_ && pts < *audioNextPts_ && *audioNextPts_ - pts < kAudioSnapTicks) pts = *audioNextPts_;
    int rate = 0;
    if (auto r = ascCtx_ ? ascCtx_->GetSamplingFrequency() : std::expected<int, vornikerrors::Error>(0); r && *r > 0) rate = *r;
    audioNextPts_.reset();
    if (rate > 0) audioNextPts_ = pts + uint64_t{audioCacheAacFrames_} * 1024 * 90000 / static_cast<uint64_t>(rate);
    audioCacheAacFrames_ = 0;
  }
  mpegts::Frame f;
  f.Cc = audioCc_;
  f.Pts = f.Dts = pts;
  f.Raw = audioCacheFrames_;
  f.Pid = mpegts::kPidAudio;
  f.Sid = mpegts::kStreamIdAudio;
  onFrame(f, spspps_.empty());
  audioCc_ = f.Cc;
  audioCacheFrames_.clear();
}

void Rtmp2MpegtsRemuxer::onFrame(mpegts::Frame& frame, bool boundary) {
  if (boundary) opened_ = true;
  frame.WithLog(&log_);
  std::vector<uint8_t> packets = frame.Pack();
  observer_->OnTsPackets(std::move(packets), frame, boundary);
}

}  // namespace remux
