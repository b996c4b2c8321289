/*
 * Turns RTMP messages into fMP4 samples and keeps the state that spans them. The Add methods
 * record codec, track ID and time scale; Pack then sends a message to FeedVideo or FeedAudio,
 * which decodes its timestamp, takes the gap since the last accepted message as duration and
 * strips the message's codec header. GetInitMp4 describes the same tracks and caches the result,
 * so tracks have to be added before it is called. Audio and video timelines are separate, with
 * their own origins. FileWriter is a thin file sink that turns error strings into Error values.
 */
#include "vidadedav/pkg/fmp4/muxer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vidadedav/pkg/av1/obu_bitstream.h"
#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/httpflv/flv.h"

namespace fmp4 {

namespace {

const Error ErrNoVideoTrack = Error::New("no video track");
const Error ErrNoAudioTrack = Error::New("no audio track");
const Error ErrVideoSeqHeader = Error::New("msg is video key seq header");
const Error ErrFirstVideoNotKey = Error::New("first video require key frame");
const Error ErrMsgTooShort = Error::New("msg too short");
const Error ErrNoFlacEncoder = Error::New("g711 audio without flac track");
const Error ErrFlacEncode = Error::New("flac encode failed");
const Error ErrHevcPacketType = Error::New("invalid hevc packet type");
const Error ErrNoAudioTimeScale = Error::New("audio time scale unknown");
const Error ErrAv1Marshal = Error::New("av1 bitstream marshal failed");

uint32_t durationTicks(int64_t dts, int64_t prev, uint32_t timeScale) {
  // A step back in time gives a zero duration rather than a wrapped one.
  uint64_t t = DurationToTicks(dts - prev, timeScale);
  // Capped at 32 bits, which at 90 kHz is a gap of about 13 hours. A 40 ms gap gives 3600.
  return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
}

}  // namespace

// A null codec gives 0 too, since dynamic_cast of a null pointer is null. For AAC, 0 also stands
// for a context that is absent or has no positive rate; FeedAudio refuses to work with 0.
uint32_t AudioTimeScale(const CodecPtr& codec) {
  if (auto* a = dynamic_cast<const CodecAAC*>(codec.get())) {
    if (!a->Ctx) return 0;
    auto r = a->Ctx->GetSamplingFrequency();
    return r && *r > 0 ? static_cast<uint32_t>(*r) : 0;
  }
  if (dynamic_cast<const CodecOpus*>(codec.get())) return 48000;
  if (dynamic_cast<const CodecFLAC*>(codec.get())) return 8000;
  return 0;
}

Muxer::Muxer() : log_(vorniklog::DefaultLogger()) {}

void Muxer::AddVideoTrack(CodecPtr codec) {
  paramSets_ = {};
  if (auto* h = dynamic_cast<const CodecH264*>(codec.get())) {
    sps_ = h->SPS, pps_ = h->PPS;
  } else if (auto* h5 = dynamic_cast<const CodecH265*>(codec.get())) {
    vps_ = h5->VPS, sps_ = h5->SPS, pps_ = h5->PPS;
  } else if (!dynamic_cast<const CodecAV1*>(codec.get())) {
    log_.Error("invalid video codec");
    return;
  }
  // IDs are given in call order from 1. MuxerPart writes video as track 1, so a stream with both
  // kinds adds its video first. An unsupported codec has returned above without using up an ID.
  VideoTrack = Track{std::move(codec), nextTrackId_++, kVideoTimeScale, -1};
}

void Muxer::AddAudioTrack(CodecPtr codec) {
  if (auto* f = dynamic_cast<const CodecFLAC*>(codec.get())) flacEncoder_.emplace(8000, f->CodecId);
  // The codec is read here and above, before the next line moves it away. The fmp4:: picks the
  // free function over the member of the same name.
  auidoTimeScale_ = fmp4::AudioTimeScale(codec);
  AudioTrack = Track{std::move(codec), nextTrackId_++, auidoTimeScale_, -1};
}

std::vector<uint8_t> Muxer::GetInitMp4() {
  if (!initFmp4_.empty()) return initFmp4_;
  Init init;
  if (VideoTrack) init.Tracks.push_back({static_cast<int>(VideoTrack->TrackId), kVideoTimeScale, 0, 0, VideoTrack->Codec});
  if (AudioTrack) init.Tracks.push_back({static_cast<int>(AudioTrack->TrackId), auidoTimeScale_, 0, 0, AudioTrack->Codec});
  Buffer b;
  // On failure the partial buffer is dropped and nothing is cached, so the next call tries again.
  if (Error e = init.Marshal(b)) {
    log_.Errorf("marshal init fmp4 failed: {}", e.Text());
    return {};
  }
  initFmp4_ = b.Take();
  initFmp4_.shrink_to_fit();  // kept for the muxer's life
  return initFmp4_;
}

std::expected<PartSample, Error> Muxer::Pack(const base::RtmpMsg& msg) {
  // A video sequence header carries no frame and falls through to FeedAudio, as do messages of
  // other types; the muxer tests expect an audio error for it.
  if (msg.IsVideo() && !msg.IsVideoKeySeqHeader()) return FeedVideo(msg);
  return FeedAudio(msg);
}

std::expected<PartSample, Error> Muxer::FeedVideo(const base::RtmpMsg& msg) {
  if (!VideoTrack) return std::unexpected(ErrNoVideoTrack);
  if (msg.Payload.size() < 5) return std::unexpected(ErrMsgTooShort);
  if (msg.IsVideoKeySeqHeader()) return std::unexpected(ErrVideoSeqHeader);
  // Checked before the timeline is set up, so refused leading frames do not move its origin: a key
  // frame at 40 ms after a refused frame at 0 gets Dts 0.
  if (!hasinitVideo_ && !msg.IsVideoKeyNalu()) return std::unexpected(ErrFirstVideoNotKey);

  if (!VideoDtsDecoder_) VideoDtsDecoder_.emplace(kVideoTimeScale, msg.Header.TimestampAbs, 0);
  int64_t dts = VideoDtsDecoder_->Decode(msg.Header.TimestampAbs);
  if (!hasinitVideo_) {
    lastVideoDts_ = dts;
    hasinitVideo_ = true;
  }
  // 0 for the first frame, since lastVideoDts_ was just set to dts; MuxerPart settles such
  // durations when it encodes.
  uint32_t duration = durationTicks(dts, lastVideoDts_, kVideoTimeScale);
  const auto p = msg.Payload.span();
  std::optional<PartSample> sample;
  uint8_t codec = msg.VideoCodecId();
  if (codec == base::kRtmpCodecIdAvc || codec == base::kRtmpCodecIdHevc) {
    size_t at = 5;
    bool rap = false;
    if (codec == base::kRtmpCodecIdAvc) {
      rap = p[0] == 0x17 && p[1] == 1;
    } else if (msg.IsEnhanced()) {
      uint8_t pt = p[0] & 0x0F;
      if (pt == base::kRtmpExPacketTypeCodedFrames) {
        // One byte of flags, a four-byte FourCC and three bytes of composition time; CodedFramesX
        // leaves the time out and keeps at = 5.
        at = 8;
      } else if (pt != base::kRtmpExPacketTypeCodedFramesX) {
        return std::unexpected(ErrHevcPacketType);
      }
      // The mask removes the enhanced-header bit above the three bits of frame type: 0x91 gives 9
      // & 7 = 1, a key frame.
      rap = ((p[0] >> 4) & 7) == 1;
    } else {
      rap = p[0] == 0x1C && p[1] == 1;
    }
    if (p.size() < at) return std::unexpected(ErrMsgTooShort);
    std::vector<std::span<const uint8_t>> units;
    size_t avccBytes = 0;
    if (Error e = avc::IterateNaluAvcc(p.subspan(at), [&](std::span<const uint8_t> u) {
          units.push_back(u);
          // Counts the unit with a 4-byte length, so units of 3 and 2 bytes make 13; the
          // comparison below shows whether they account for the whole payload.
          avccBytes += 4 + u.size();
        })) {
      return std::unexpected(e);
    }
    // Milliseconds to 90 kHz ticks: 80 becomes 7200.
    int32_t ptsOffset = static_cast<int32_t>(msg.Cts() * 90);
    if (avccBytes == p.size() - at) {
      // The units already stand behind 4-byte lengths with nothing dropped: the sample is a
      // view of the message (shared by every muxer of the stream), the parameter sets apart.
      sample.emplace();
      sample->Dts = dts;
      sample->Duration = duration;
      sample->PTSOffset = ptsOffset;
      sample->IsNonSyncSample = !rap;
      if (rap) sample->Prefix = paramSets(codec == base::kRtmpCodecIdHevc);
      sample->Payload = msg.Payload.Slice(at);
    } else {
      if (rap) {
        std::vector<std::span<const uint8_t>> ps;
        if (codec == base::kRtmpCodecIdHevc) ps.push_back(vps_);
        ps.push_back(sps_);
        ps.push_back(pps_);
        units.insert(units.begin(), ps.begin(), ps.end());
      }
      sample = NewPartSampleH26x(ptsOffset, rap, units, duration, dts);
    }
  } else if (codec == base::kRtmpCodecIdAv1) {
    auto obus = av1::BitstreamUnmarshal(p.subspan(5), true);
    if (!obus) return std::unexpected(obus.error());
    bool rap = false;
    for (const auto& o : *obus) {
      av1::OBUHeader h;
      if (Error e = h.Unmarshal(o)) return std::unexpected(e);
      // Random access is read from the OBUs, not from the frame type bits: a sequence header among
      // them marks the sample.
      rap |= h.Type == av1::kObuTypeSequenceHeader;
    }
    sample = NewPartSampleAV1(0, rap, *obus, duration, dts);
    if (!sample) return std::unexpected(ErrAv1Marshal);
  } else {
    return std::unexpected(Error::New("invalid video codec id: " + std::to_string(codec)));
  }
  // Moved on success alone, so after a refused message the next duration spans the gap it left.
  lastVideoDts_ = sample->Dts;
  return std::move(*sample);
}

const base::SharedBytes& Muxer::paramSets(bool hevc) {
  if (paramSets_.empty()) {
    std::vector<std::span<const uint8_t>> ps;
    if (hevc) ps.push_back(vps_);
    ps.push_back(sps_);
    ps.push_back(pps_);
    paramSets_ = base::SharedBytes::Adopt(AVCCMarshal(ps));
  }
  return paramSets_;
}

std::expected<PartSample, Error> Muxer::FeedAudio(const base::RtmpMsg& msg) {
  if (!AudioTrack) return std::unexpected(ErrNoAudioTrack);
  if (msg.Payload.empty()) return std::unexpected(ErrMsgTooShort);
  // An AAC configuration without a known rate leaves no timeline to place samples on.
  if (auidoTimeScale_ == 0) return std::unexpected(ErrNoAudioTimeScale);
  if (!AudioDtsDecoder_) AudioDtsDecoder_.emplace(auidoTimeScale_, msg.Header.TimestampAbs, 0);
  int64_t dts = AudioDtsDecoder_->Decode(msg.Header.TimestampAbs);
  if (!hasinitAudio_) {
    lastAudioDts_ = dts;
    hasinitAudio_ = true;
  }
  uint32_t duration = durationTicks(dts, lastAudioDts_, auidoTimeScale_);
  uint8_t codec = msg.AudioCodecId();
  base::SharedBytes payload;
  switch (codec) {
    case base::kRtmpSoundFormatG711A:
    case base::kRtmpSoundFormatG711U: {
      if (!flacEncoder_) return std::unexpected(ErrNoFlacEncoder);
      auto frame = flacEncoder_->Encoder(msg.Payload.span().subspan(1));
      if (frame.empty()) return std::unexpected(ErrFlacEncode);
      payload = base::SharedBytes::Adopt(std::move(frame));
      break;
    }
    case base::kRtmpSoundFormatAac:
      if (msg.Payload.size() < 2) return std::unexpected(ErrMsgTooShort);
      payload = msg.Payload.Slice(2);
      break;
    case base::kRtmpSoundFormatOpus:
      payload = msg.Payload.Slice(1);
      break;
    default:
      return std::unexpected(Error::New("invalid audio codec id: " + std::to_string(codec)));
  }
  PartSample s;
  s.Dts = dts;
  s.Duration = duration;
  s.IsNonSyncSample = true;
  s.Payload = std::move(payload);
  lastAudioDts_ = dts;
  return s;
}

Error FileWriter::Create(const std::string& path) {
  if (std::string e = file_.Create(path); !e.empty()) return Error::New(e);
  return {};
}

Error FileWriter::Write(std::span<const uint8_t> b) {
  if (!file_.IsOpen()) return httpflv::ErrFileNotExist;
  if (std::string e = file_.Write(b); !e.empty()) return Error::New(e);
  return {};
}

// The destructor calls this and ignores the result, so a caller that needs to know of a failed
// close calls it first.
Error FileWriter::Dispose() {
  if (!file_.IsOpen()) return httpflv::ErrFileNotExist;
  if (std::string e = file_.Close(); !e.empty()) return Error::New(e);
  return {};
}

}  // namespace fmp4
