/*
 * Turns a stream's RTMP messages into one session description followed by RTP packets. FeedRtmpMsg
 * works in two phases split by analyzeDone_: at first it collects codec facts from metadata, audio
 * headers and sequence headers while holding media messages in msgCache_, and doAnalyze decides
 * after each one whether enough is known. Once it is, the SDP callback runs, the held messages are
 * replayed in order, and later media goes straight to remux. remux strips the RTMP tag header and
 * hands the rest to a packer created on first use from the same codec fields the SDP was built
 * from.
 */
#include "vidadedav/pkg/remux/rtmp2rtsp_remuxer.h"

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/pkg/hevc/hevc.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"
#include "vidadedav/pkg/rtmp/metadata.h"

namespace remux {

namespace {

std::vector<uint8_t> vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

bool isEac3(const base::RtmpMsg& msg) { return msg.AudioCodecId() == base::kRtmpSoundFormatEac3; }

// The signed 24-bit composition time of an H.264/H.265 video message, 0 where it has none.
int64_t compositionTime(const base::RtmpMsg& msg) {
  const auto& p = msg.Payload;
  const uint8_t codec = msg.VideoCodecId();
  if (codec != base::kRtmpCodecIdAvc && codec != base::kRtmpCodecIdHevc) return 0;
  // A classic tag is one byte of frame type and codec, one of packet type, then the composition
  // time at byte 2. An enhanced tag has a four-byte FourCC after the first byte, which moves it to
  // byte 5.
  size_t at = 2;
  if (msg.IsEnhanced()) {
    // Among enhanced packets, just the coded-frames type is followed by the three-byte field;
    // reading it for another type would take media bytes for a time offset.
    if ((p[0] & 0x0F) != base::kRtmpExPacketTypeCodedFrames) return 0;
    at = 5;
  }
  if (p.size() < at + 3) return 0;
  int32_t v = (int32_t{p[at]} << 16) | (int32_t{p[at + 1]} << 8) | p[at + 2];
  // Sign-extends from 24 bits: FF FF D8 reads as 16777176, and less 16777216 gives -40 ms.
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

std::string headerText(const base::RtmpHeader& h) {
  return fmt::format("{{Csid:{} MsgLen:{} MsgTypeId:{} MsgStreamId:{} TimestampAbs:{}}}", h.Csid, h.MsgLen,
                     h.MsgTypeId, h.MsgStreamId, h.TimestampAbs);
}

}  // namespace

Rtmp2RtspRemuxer::Rtmp2RtspRemuxer(OnSdp onSdp, OnRtpPacket onRtpPacket)
    : onSdp_(std::move(onSdp)), onRtpPacket_(std::move(onRtpPacket)), log_(Log()) {}

void Rtmp2RtspRemuxer::FeedRtmpMsg(const base::RtmpMsg& msg) {
  const size_t n = msg.Payload.size();
  // The later fixed offsets rely on these minimums: the AAC header is cut at byte 2, and video
  // code reads byte 0 and slices at byte 5.
  if ((msg.IsAudio() && n < 3) || (msg.IsVideo() && n <= 5)) {
    log_.Warnf("rtmp msg too short, ignore. header={}, payload={}", headerText(msg.Header),
               base::HexDump(msg.Payload.span()));
    return;
  }
  // Codecs without a sequence header are recognised from the first audio message itself, which
  // then continues below to be held or sent. AAC falls to the default and stays unknown until
  // doAnalyze sees its config.
  if (msg.IsAudio() && audioPt_ == base::AvPacketPtUnknown) {
    switch (msg.AudioCodecId()) {
      case base::kRtmpSoundFormatG711A: audioPt_ = base::AvPacketPtG711A; break;
      case base::kRtmpSoundFormatG711U: audioPt_ = base::AvPacketPtG711U; break;
      case base::kRtmpSoundFormatOpus: audioPt_ = base::AvPacketPtOpus; break;
      case base::kRtmpSoundFormatEac3: audioPt_ = base::AvPacketPtEac3; break;
      default: break;
    }
    // Negative means no metadata has given a rate. A rate from metadata wins: with audiosamplerate
    // 16000 seen first, A-law stays at 16000 and does not become 8000.
    if (audioSampleRate_ < 0) {
      if (audioPt_ == base::AvPacketPtG711A || audioPt_ == base::AvPacketPtG711U) audioSampleRate_ = 8000;
      if (audioPt_ == base::AvPacketPtOpus || audioPt_ == base::AvPacketPtEac3) audioSampleRate_ = 48000;
    }
  } else if (msg.Header.MsgTypeId == base::kRtmpTypeIdMetadata) {
    auto [opa, err] = rtmp::ParseMetadata(msg.Payload.span());
    if (err) return;
    auto [codec, cerr] = opa.FindNumber("audiocodecid");
    if (!cerr) {
      if (codec == 7) audioPt_ = base::AvPacketPtG711A;
      if (codec == 8) audioPt_ = base::AvPacketPtG711U;
      if (codec == 13) audioPt_ = base::AvPacketPtOpus;
    }
    auto [rate, rerr] = opa.FindNumber("audiosamplerate");
    if (!rerr) audioSampleRate_ = static_cast<int>(rate);
    return;
  }

  const bool videoSeq = msg.IsVideo() && msg.IsVideoKeySeqHeader();
  const bool aacSeq = msg.IsAudio() && msg.IsAacSeqHeader();
  if (analyzeDone_) {
    if (videoSeq) {
      // New parameter sets (a new resolution): the key frames carry them from now on, and
      // players that describe the stream later are told them.
      if (takeVideoSeqHeader(msg) && onSdp_) onSdp_(packSdp());
      return;
    }
    // Once the SDP is out, a repeated AAC sequence header is dropped: it is not media, and asc_
    // keeps the config the SDP was built from.
    if (!aacSeq) remux(msg);
    return;
  }
  if (videoSeq) {
    (void)takeVideoSeqHeader(msg);
    doAnalyze();
    return;
  }
  if (aacSeq) {
    asc_ = vec(msg.Payload.span().subspan(2));
    doAnalyze();
    return;
  }
  // Held beyond this call until doAnalyze replays it. Sequence headers and metadata are not held,
  // so they do not count towards kMaxAnalyzeMsgSize.
  msgCache_.push_back(msg.Clone());
  doAnalyze();
}

bool Rtmp2RtspRemuxer::takeVideoSeqHeader(const base::RtmpMsg& msg) {
  // Parsed into locals first, so a header that fails to parse, or that belongs to the other codec
  // after analysis, leaves the held sets as they were.
  std::vector<uint8_t> vps, sps, pps;
  switch (msg.VideoCodecId()) {
    case base::kRtmpCodecIdAvc: {
      auto r = avc::ParseSpsPpsFromSeqHeader(msg.Payload);
      if (!r) {
        log_.Assert(vornikerrors::Error(), r.error());
        return false;
      }
      sps = std::move(r->Sps), pps = std::move(r->Pps);
      break;
    }
    case base::kRtmpCodecIdHevc: {
      if (msg.IsEnhanced()) {
        auto r = hevc::ParseVpsSpsPpsFromEnhancedSeqHeader(msg.Payload);
        if (!r) {
          log_.Assert(vornikerrors::Error(), r.error());
          return false;
        }
        vps = vec(r->Vps), sps = vec(r->Sps), pps = vec(r->Pps);
      } else {
        auto r = hevc::ParseVpsSpsPpsFromSeqHeader(msg.Payload);
        if (!r) {
          log_.Assert(vornikerrors::Error(), r.error());
          return false;
        }
        vps = std::move(r->Vps), sps = std::move(r->Sps), pps = std::move(r->Pps);
      }
      break;
    }
    case base::kRtmpCodecIdAv1:
      // The AV1 header is fixed once analysis is done; before that, a later one replaces it. The
      // slice drops the tag byte and the four FourCC bytes.
      if (analyzeDone_) return false;
      av1header_ = msg.Payload.Slice(5);
      return true;
    default:
      return false;
  }
  // The packer made for one codec cannot carry the other's frames.
  if (analyzeDone_ && videoPt_ != base::AvPacketPtUnknown && vps.empty() != (videoPt_ == base::AvPacketPtAvc)) return false;
  // A publisher may repeat its sequence header; equal sets return false, so FeedRtmpMsg makes no
  // further SDP for them.
  if (vps == vps_ && sps == sps_ && pps == pps_) return false;
  vps_ = std::move(vps), sps_ = std::move(sps), pps_ = std::move(pps);
  // Video that first shows up after an analysis without it gets its type here, because doAnalyze
  // does not run again.
  if (analyzeDone_ && videoPt_ == base::AvPacketPtUnknown && !sps_.empty() && !pps_.empty())
    videoPt_ = vps_.empty() ? base::AvPacketPtAvc : base::AvPacketPtHevc;
  return true;
}

sdp::LogicContext Rtmp2RtspRemuxer::packSdp() {
  auto ctx = sdp::Pack(audioPt_, audioSampleRate_, asc_, videoPt_, vps_, sps_, pps_, av1header_.span());
  if (!ctx) {
    log_.Assert(vornikerrors::Error(), ctx.error());
    return {};
  }
  return std::move(*ctx);
}

void Rtmp2RtspRemuxer::doAnalyze() {
  const bool haveVideo = !sps_.empty() && !pps_.empty();
  const bool haveAudio = !asc_.empty() || audioPt_ != base::AvPacketPtUnknown;
  // Finishes early only with both audio and H.264/H.265 parameter sets. A stream with video alone
  // waits for the 256th held message, and so does AV1, which haveVideo does not cover.
  if (!(haveVideo && haveAudio) && msgCache_.size() < kMaxAnalyzeMsgSize) return;
  if (haveVideo) videoPt_ = vps_.empty() ? base::AvPacketPtAvc : base::AvPacketPtHevc;
  if (!av1header_.empty()) videoPt_ = base::AvPacketPtAv1;
  // An AAC config overrides whatever audio type and rate metadata or earlier messages suggested.
  if (!asc_.empty()) {
    audioPt_ = base::AvPacketPtAac;
    aac::AscContext ctx;
    vornikerrors::Error err = ctx.Unpack(asc_);
    std::expected<int, vornikerrors::Error> rate = std::unexpected(err);
    if (!err) rate = ctx.GetSamplingFrequency();
    if (!rate) {
      log_.Warnf("invalid asc. asc={}, err={}", err ? std::string("<nil>") : base::HexDump(asc_), rate.error().Text());
      // Forgetting the unusable config leaves analysis open with the cache intact; the next header
      // or held message tries again, by then without AAC.
      asc_.clear();
      audioPt_ = base::AvPacketPtUnknown;
      return;
    }
    audioSampleRate_ = *rate;
  }
  auto lc = packSdp();
  if (onSdp_) onSdp_(std::move(lc));
  // The SDP callback has already run, so a receiver knows the payload types before the first
  // packet. The cache is emptied before the replay, which keeps arrival order.
  auto held = std::move(msgCache_);
  msgCache_.clear();
  analyzeDone_ = true;
  for (const auto& m : held) remux(m);
}

void Rtmp2RtspRemuxer::remux(const base::RtmpMsg& msg) {
  rtprtcp::RtpPacker* packer = nullptr;
  size_t skip = 0;
  base::AvPacketPt pt = base::AvPacketPtUnknown;
  if (msg.IsAudio()) {
    packer = getAudioPacker();
    uint8_t id = msg.AudioCodecId();
    // Bytes before the audio data: one tag byte for G.711 and Opus, tag plus packet type for AAC,
    // tag plus FourCC for E-AC-3.
    skip = (id == base::kRtmpSoundFormatG711A || id == base::kRtmpSoundFormatG711U || id == base::kRtmpSoundFormatOpus)
               ? 1
               : (isEac3(msg) ? 5 : 2);
    pt = audioPt_;
  } else if (msg.IsVideo()) {
    packer = getVideoPacker();
    // Five fits both layouts: tag, packet type and three composition bytes, or tag and FourCC.
    // Enhanced HEVC coded frames add three composition bytes after the FourCC, hence 8.
    skip = 5;
    if (msg.VideoCodecId() == base::kRtmpCodecIdHevc && msg.IsEnhanced()) {
      uint8_t ptype = msg.Payload[0] & 0x0F;
      if (ptype == base::kRtmpExPacketTypeCodedFrames) skip = 8;
    }
    pt = videoPt_;
  }
  // Without a packer the message is dropped. E-AC-3 ends here: it counts as known audio for the
  // SDP, but getAudioPacker has no case for it.
  if (!packer || msg.Payload.size() <= skip) return;
  base::AvPacket pkt;
  pkt.PayloadType = pt;
  // RTP carries the presentation time: with B-frames the message's decoding time would reorder
  // the pictures for the player.
  pkt.Timestamp = int64_t{msg.Header.TimestampAbs} + (msg.IsVideo() ? compositionTime(msg) : 0);
  pkt.Pts = 0;
  pkt.Payload = msg.Payload.Slice(skip);
  if (msg.IsVideo() && (pt == base::AvPacketPtAvc || pt == base::AvPacketPtHevc) && msg.IsVideoKeyNalu())
    pkt.Payload = withParamSets(pkt.Payload);
  for (auto& p : packer->Pack(pkt)) {
    if (onRtpPacket_) onRtpPacket_(std::move(p));
  }
}

base::SharedBytes Rtmp2RtspRemuxer::withParamSets(const base::SharedBytes& nalus) const {
  const bool hevc = videoPt_ == base::AvPacketPtHevc;
  auto b = nalus.span();
  // The condition guarantees a whole four-byte length and the NAL header byte after it, and keeps
  // the subtraction below from wrapping.
  for (size_t i = 0; i + 4 < b.size();) {
    const size_t len = (size_t{b[i]} << 24) | (size_t{b[i + 1]} << 16) | (size_t{b[i + 2]} << 8) | b[i + 3];
    const uint8_t h = b[i + 4];
    // The H.265 type sits in bits 1 to 6 and SPS is 33 (0x42 >> 1); the H.264 type is the low five
    // bits and SPS is 7 (0x67 & 0x1F).
    if (hevc ? ((h >> 1) & 0x3F) == 33 : (h & 0x1F) == 7) return nalus;
    // A length running past the end stops the search; the frame still gets the sets in front.
    if (len > b.size() - i - 4) break;
    i += 4 + len;
  }
  if (sps_.empty() || pps_.empty() || (hevc && vps_.empty())) return nalus;
  std::vector<uint8_t> out;
  // The 12 is room for three four-byte length prefixes.
  out.reserve(vps_.size() + sps_.size() + pps_.size() + 12 + b.size());
  // Writes the same big-endian length prefix the frame's own units use, so the packer can walk the
  // result as one list; a 10-byte SPS starts with 00 00 00 0A.
  auto put = [&](const std::vector<uint8_t>& nal) {
    if (nal.empty()) return;
    const uint32_t n = static_cast<uint32_t>(nal.size());
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  };
  if (hevc) put(vps_);
  put(sps_);
  put(pps_);
  out.insert(out.end(), b.begin(), b.end());
  return base::SharedBytes::Adopt(std::move(out));
}

rtprtcp::RtpPacker* Rtmp2RtspRemuxer::getAudioPacker() {
  // Created once and then kept, so the SSRC stays the same for the stream, even across a new SDP.
  // While creation fails, each audio message tries again.
  if (audioPacker_) return audioPacker_.get();
  audioSsrc_ = rtprtcp::Rand32();
  switch (audioPt_) {
    case base::AvPacketPtG711A:
    case base::AvPacketPtG711U:
      if (audioSampleRate_ > 0) {
        audioPacker_ = rtprtcp::NewRtpPacker(std::make_unique<rtprtcp::RtpPackerPayloadPcm>(), audioSampleRate_, audioSsrc_);
      }
      break;
    case base::AvPacketPtAac: {
      if (asc_.empty()) break;
      // The clock comes from the config itself, since a later metadata message may overwrite
      // audioSampleRate_.
      aac::AscContext ctx;
      if (vornikerrors::Error e = ctx.Unpack(asc_)) {
        log_.Errorf("parse asc failed. err={}", e.Text());
        break;
      }
      auto rate = ctx.GetSamplingFrequency();
      if (!rate) log_.Errorf("get sampling frequency failed. err={}, asc={}", rate.error().Text(), base::HexDump(asc_));
      // A clock rate of 0 would make every RTP timestamp 0; the table's rates are all above 0.
      if (rate && *rate > 0) {
        audioPacker_ = rtprtcp::NewRtpPacker(std::make_unique<rtprtcp::RtpPackerPayloadAac>(), *rate, audioSsrc_);
      }
      break;
    }
    case base::AvPacketPtOpus:
      if (audioSampleRate_ > 0) {
        audioPacker_ = rtprtcp::NewRtpPacker(std::make_unique<rtprtcp::RtpPackerPayloadOpus>(), audioSampleRate_, audioSsrc_);
      }
      break;
    default:
      break;
  }
  return audioPacker_.get();
}

rtprtcp::RtpPacker* Rtmp2RtspRemuxer::getVideoPacker() {
  if (videoPacker_) return videoPacker_.get();
  if (sps_.empty() && av1header_.empty()) return nullptr;
  videoSsrc_ = rtprtcp::Rand32();
  // Tells the packer that units are length-prefixed, as RTMP delivers them and withParamSets
  // writes them.
  auto avcc = [](rtprtcp::RtpPackerPayloadAvcHevcOption& o) { o.Typ = rtprtcp::AvcHevcTypeAvcc; };
  if (videoPt_ == base::AvPacketPtAvc) {
    // Video RTP runs on a 90 kHz clock, so a frame at 40 ms is stamped 3600.
    videoPacker_ = rtprtcp::NewRtpPacker(rtprtcp::NewRtpPackerPayloadAvc({avcc}), 90000, videoSsrc_);
  } else if (videoPt_ == base::AvPacketPtHevc) {
    videoPacker_ = rtprtcp::NewRtpPacker(rtprtcp::NewRtpPackerPayloadHevc({avcc}), 90000, videoSsrc_);
  } else if (videoPt_ == base::AvPacketPtAv1) {
    videoPacker_ = rtprtcp::NewRtpPacker(std::make_unique<rtprtcp::RtpPackerPayloadAv1>(), 90000, videoSsrc_);
  }
  return videoPacker_.get();
}

}  // namespace remux
