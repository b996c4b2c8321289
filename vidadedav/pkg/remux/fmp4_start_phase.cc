#include "vidadedav/pkg/remux/fmp4_start_phase.h"

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/hevc/hevc.h"

namespace remux {

namespace {
std::vector<uint8_t> vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
}  // namespace

fmp4::CodecPtr NewFmp4VideoCodec(const base::RtmpMsg& h) {
  if (h.Payload.empty()) return nullptr;
  switch (h.VideoCodecId()) {
    case base::kRtmpCodecIdAvc: {
      auto c = std::make_shared<fmp4::CodecH264>();
      if (auto r = avc::ParseSpsPpsFromSeqHeader(h.Payload)) c->SPS = std::move(r->Sps), c->PPS = std::move(r->Pps);
      return c;
    }
    case base::kRtmpCodecIdHevc: {
      auto c = std::make_shared<fmp4::CodecH265>();
      if (h.IsEnhanced()) {
        if (auto r = hevc::ParseVpsSpsPpsFromEnhancedSeqHeader(h.Payload)) {
          c->VPS = vec(r->Vps), c->SPS = vec(r->Sps), c->PPS = vec(r->Pps);
        }
      } else if (auto r = hevc::ParseVpsSpsPpsFromSeqHeader(h.Payload)) {
        c->VPS = std::move(r->Vps), c->SPS = std::move(r->Sps), c->PPS = std::move(r->Pps);
      }
      return c;
    }
    case base::kRtmpCodecIdAv1: {
      auto c = std::make_shared<fmp4::CodecAV1>();
      if (h.Payload.size() > 5) c->SequenceHeader = vec(h.Payload.span().subspan(5));
      return c;
    }
    default:
      return nullptr;
  }
}

fmp4::CodecPtr NewFmp4AudioCodec(const base::RtmpMsg& h) {
  if (h.Payload.empty()) return nullptr;
  switch (h.AudioCodecId()) {
    case base::kRtmpSoundFormatG711A:
    case base::kRtmpSoundFormatG711U: {
      auto c = std::make_shared<fmp4::CodecFLAC>();
      c->ChannelCount = 1;
      c->CodecId = h.AudioCodecId();
      return c;
    }
    case base::kRtmpSoundFormatAac: {
      auto c = std::make_shared<fmp4::CodecAAC>();
      if (h.Payload.size() > 2) c->AscData = vec(h.Payload.span().subspan(2));
      aac::AscContext ctx;
      if (c->AscData.size() >= 2 && !ctx.Unpack(c->AscData)) c->Ctx = ctx;
      return c;
    }
    case base::kRtmpSoundFormatOpus: {
      auto c = std::make_shared<fmp4::CodecOpus>();
      c->ChannelCount = 2;
      return c;
    }
    default:
      return nullptr;
  }
}

bool fmp4StartPhase::Push(const base::RtmpMsg& msg) {
  if (msg.Header.MsgTypeId == base::kRtmpTypeIdMetadata) return false;
  if (msg.IsAudio() && !msg.Payload.empty()) {
    uint8_t id = msg.AudioCodecId();
    if (msg.IsAacSeqHeader()) {
      audioHeader_ = msg;
      return false;
    }
    if (id == base::kRtmpSoundFormatG711A || id == base::kRtmpSoundFormatG711U || id == base::kRtmpSoundFormatOpus) {
      audioHeader_ = msg;
    }
  } else if (msg.IsVideo() && msg.IsVideoKeySeqHeader()) {
    videoHeader_ = msg;
    return false;
  }
  data_.push_back(msg.Clone());
  return (videoHeader_ && audioHeader_) || data_.size() >= kMaxMsgSize;
}

}  // namespace remux
