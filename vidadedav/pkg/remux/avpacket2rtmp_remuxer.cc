/*
 * Turns audio and video packets into RTMP messages with FLV-style payloads. Codec configuration
 * comes either up front through OnSdp or InitWithAvConfig, or from parameter sets and ADTS headers
 * found in the packets, and goes out as sequence headers. Video is split into NAL units and
 * rebuilt with length prefixes, and its times are either taken as they are or derived through
 * timeBase_ and dtsDeriver_, which the audio path also uses. All output passes through
 * emitRtmpAvMsg, which puts one metadata message in front when a builder is set.
 */
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/hevc/hevc.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace remux {

namespace {

std::mutex gBuilderMu;
MetadataBuilder& Builder() {
  static MetadataBuilder b;
  return b;
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

std::span<const uint8_t> OptSpan(const std::optional<std::vector<uint8_t>>& v) {
  return v ? std::span<const uint8_t>(*v) : std::span<const uint8_t>{};
}

}  // namespace

// The builder is shared by all remuxers, and an empty one means no metadata. A remuxer that has
// already passed its metadata step does not pick up a later builder.
void SetMetadataBuilder(MetadataBuilder b) {
  std::lock_guard lk(gBuilderMu);
  Builder() = std::move(b);
}

AvPacket2RtmpRemuxer::AvPacket2RtmpRemuxer() : log_(Log()) {}

// A missing value must stay missing and not become an empty span: InitWithAvConfig goes by
// presence, and a VPS is what selects HEVC over AVC.
void AvPacket2RtmpRemuxer::OnSdp(const AvConfig& ctx) {
  auto opt = [](const std::optional<std::vector<uint8_t>>& v) -> std::optional<std::span<const uint8_t>> {
    if (!v) return std::nullopt;
    return OptSpan(v);
  };
  InitWithAvConfig(opt(ctx.Asc), opt(ctx.Vps), opt(ctx.Sps), opt(ctx.Pps));
}

void AvPacket2RtmpRemuxer::InitWithAvConfig(std::optional<std::span<const uint8_t>> asc,
                                            std::optional<std::span<const uint8_t>> vps,
                                            std::optional<std::span<const uint8_t>> sps,
                                            std::optional<std::span<const uint8_t>> pps) {
  // The types are set before anything is emitted, because the first emitted message also triggers
  // the metadata, which is built from them.
  if (asc) audioType_ = base::AvPacketPtAac;
  if (sps && pps) videoType_ = vps ? base::AvPacketPtHevc : base::AvPacketPtAvc;
  if (audioType_ == base::AvPacketPtUnknown && videoType_ == base::AvPacketPtUnknown) {
    log_.Warn("neither audio nor video exist");
    return;
  }
  // Both headers are built before either is sent, so if one fails, neither goes out.
  std::vector<uint8_t> audioSh, videoSh;
  if (audioType_ != base::AvPacketPtUnknown) {
    auto r = aac::MakeAudioDataSeqHeaderWithAsc(asc ? *asc : std::span<const uint8_t>{});
    if (!r) {
      log_.Errorf("build aac seq header failed. err={}", r.error().Text());
      return;
    }
    audioSh = std::move(*r);
  }
  if (videoType_ == base::AvPacketPtHevc) {
    if (sps) dtsDeriver_.LearnHevcSps(*sps);
    auto r = hevc::BuildSeqHeaderFromVpsSpsPps(vps ? *vps : std::span<const uint8_t>{},
                                               sps ? *sps : std::span<const uint8_t>{},
                                               pps ? *pps : std::span<const uint8_t>{});
    if (!r) {
      log_.Errorf("build hevc seq header failed. err={}", r.error().Text());
      return;
    }
    videoSh = std::move(*r);
  } else if (videoType_ == base::AvPacketPtAvc) {
    if (sps) dtsDeriver_.LearnAvcSps(*sps);
    auto r = avc::BuildSeqHeaderFromSpsPps(sps ? *sps : std::span<const uint8_t>{}, pps ? *pps : std::span<const uint8_t>{});
    if (!r) {
      log_.Errorf("build avc seq header failed. err={}", r.error().Text());
      return;
    }
    videoSh = std::move(*r);
  }
  if (!audioSh.empty()) emitRtmpAvMsg(true, std::move(audioSh), 0);
  if (!videoSh.empty()) emitRtmpAvMsg(false, std::move(videoSh), 0);
}

void AvPacket2RtmpRemuxer::FeedAvPacket(const base::AvPacket& pkt) {
  switch (pkt.PayloadType) {
    case base::AvPacketPtAvc:
    case base::AvPacketPtHevc:
      feedVideo(pkt);
      return;
    case base::AvPacketPtG711U:
    case base::AvPacketPtG711A:
    case base::AvPacketPtAac:
    case base::AvPacketPtEac3:
    case base::AvPacketPtOpus:
      feedAudio(pkt);
      return;
    default:
      log_.Warnf("unsupported packet. type={}", pkt.PayloadType);
      return;
  }
}

// Called after each parameter set, but emits only once the set is complete: an SPS alone returns
// early, and the PPS after it completes the AVC pair. The stored units are then cleared, so the
// next header needs a full new set and a repeated SPS is not paired with an old PPS.
void AvPacket2RtmpRemuxer::emitSeqHeader(bool hevc, int64_t timestamp) {
  if (hevc) {
    if (vps_.empty() || sps_.empty() || pps_.empty()) return;
    auto r = hevc::BuildSeqHeaderFromVpsSpsPps(vps_, sps_, pps_);
    if (!r) {
      log_.Errorf("build hevc seq header failed. err={}", r.error().Text());
      return;
    }
    emitRtmpAvMsg(false, std::move(*r), timestamp);
  } else {
    if (sps_.empty() || pps_.empty()) return;
    auto r = avc::BuildSeqHeaderFromSpsPps(sps_, pps_);
    if (!r) {
      log_.Errorf("build avc seq header failed. err={}", r.error().Text());
      return;
    }
    emitRtmpAvMsg(false, std::move(*r), timestamp);
  }
  vps_.clear();
  sps_.clear();
  pps_.clear();
}

namespace {
constexpr size_t kMaxHeldUnits = 64 * 1024;

bool IsPictureUnit(bool hevc, uint8_t header) {
  return hevc ? hevc::ParseNaluType(header) <= 31 : ((header & 0x1F) >= 1 && (header & 0x1F) <= 5);
}
}  // namespace

// Only a picture may advance the DTS deriver. Other packets reuse the last DTS, with the PTS
// raised to it if needed, so their composition time is never negative.
std::pair<int64_t, int64_t> AvPacket2RtmpRemuxer::videoTimes(const base::AvPacket& pkt, bool picture) {
  const int64_t pts = timeBase_.Map(true, times_, pkt.Pts, dtsDeriver_.Preroll());
  if (picture) return {dtsDeriver_.Next(pts), pts};
  // Parameter sets go out just ahead of the next picture, never after the last decode time.
  const int64_t dts = dtsDeriver_.LastDts().value_or(0);
  return {dts, std::max(dts, pts)};
}

int64_t AvPacket2RtmpRemuxer::audioTime(const base::AvPacket& pkt) {
  if (times_ == AvPacketTimes::kAsIs) return pkt.Timestamp;
  // Uses the same time base and preroll as the video, so that both tracks are shifted together.
  return timeBase_.Map(false, times_, pkt.Pts, dtsDeriver_.Preroll());
}

void AvPacket2RtmpRemuxer::feedVideo(const base::AvPacket& pkt) {
  const bool hevc = pkt.PayloadType == base::AvPacketPtHevc;
  std::span<const uint8_t> payload = pkt.Payload.span();
  std::vector<std::span<const uint8_t>> nals;
  if (option_.VideoFormat == base::kAvPacketFormatAvcc) {
    auto err = avc::IterateNaluAvcc(payload, [&](std::span<const uint8_t> n) { nals.push_back(n); });
    if (err) {
      log_.Errorf("iterate nalu failed. err={}", err.Text());
      return;
    }
  } else if (pkt.OnePacket) {
    // Takes everything after the first start code as one unit, without looking for more. In 00 00
    // 00 01 65 the match is at i = 1, so the unit starts at the byte 65.
    size_t i = 0;
    while (i + 2 < payload.size() && !(payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1)) ++i;
    if (i + 2 >= payload.size()) return;  // no start code
    nals.push_back(payload.subspan(i + 3));
  } else {
    auto err = avc::IterateNaluAnnexb(payload, [&](std::span<const uint8_t> n) { nals.push_back(n); });
    if (err) {
      log_.Errorf("iterate nalu failed. err={}", err.Text());
      return;
    }
  }
  int64_t dts = pkt.Timestamp, pts = pkt.Pts;
  const bool derive = times_ != AvPacketTimes::kAsIs;
  bool picture = false;
  // This pass runs ahead of the main loop because the parameter sets sent there already need the
  // final DTS, and the DTS depends on whether a picture follows and on the SPS learned here.
  if (derive) {
    for (auto nal : nals) {
      if (nal.empty()) continue;
      picture = picture || IsPictureUnit(hevc, nal[0]);
      if (!hevc && (nal[0] & 0x1F) == 7) dtsDeriver_.LearnAvcSps(nal);
      if (hevc && hevc::ParseNaluType(nal[0]) == 33) dtsDeriver_.LearnHevcSps(nal);
    }
    std::tie(dts, pts) = videoTimes(pkt, picture);
  }
  std::vector<uint8_t> out;
  // The extra byte per unit is for 3-byte start codes, which grow into 4-byte lengths; the 5 is
  // the video tag header.
  out.reserve(payload.size() + nals.size() + 5 + heldUnits_.size());
  out.resize(5, 0);
  bool appended = false;
  auto appendHeld = [&] {
    if (heldUnits_.empty()) return;
    out.insert(out.end(), heldUnits_.begin(), heldUnits_.end());
    heldUnits_.clear();
  };
  for (auto nal : nals) {
    if (nal.empty()) continue;
    if (!hevc) {
      const int t = nal[0] & 0x1F;
      if (t == 9) continue;
      if (t == 7 || t == 8) {
        (t == 7 ? sps_ : pps_).assign(nal.begin(), nal.end());
        emitSeqHeader(false, dts);
        continue;
      }
      // Set again for each unit, so the last one kept decides: an SEI (type 6) gives 0x27, and an
      // IDR slice (type 5) after it turns that into 0x17, a key frame.
      out[0] = t == 5 ? 0x17 : 0x27;
    } else {
      const int t = hevc::ParseNaluType(nal[0]);
      if (t == 35) continue;
      if (t == 32 || t == 33 || t == 34) {
        (t == 32 ? vps_ : t == 33 ? sps_ : pps_).assign(nal.begin(), nal.end());
        emitSeqHeader(true, dts);
        continue;
      }
      out[0] = (t >= 16 && t <= 23) ? 0x1C : 0x2C;
    }
    out[1] = 1;
    // Held units go directly in front of the first picture unit; the list is then empty, so
    // further slices of the picture add nothing.
    if (derive && IsPictureUnit(hevc, nal[0])) appendHeld();
    Put32(out, static_cast<uint32_t>(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
    appended = true;
  }
  // A packet of parameter sets or delimiters alone has sent its headers by now and must not
  // produce an empty frame.
  if (!appended) return;
  if (derive && !picture) {
    // No picture: its units wait for the next one (bounded: a stream of SEI alone is dropped).
    if (heldUnits_.size() + out.size() - 5 <= kMaxHeldUnits)
      heldUnits_.insert(heldUnits_.end(), out.begin() + 5, out.end());
    return;
  }
  // The composition time (PTS - DTS) keeps B-frames in presentation order downstream.
  const int64_t cts = pts - dts;
  // The field is a signed 24-bit number, so values from 2^23 on do not fit; those and negative
  // ones leave it at 0. PTS 120 with DTS 40 gives 80, stored as 00 00 50.
  if (cts > 0 && cts < (1 << 23)) {
    out[2] = static_cast<uint8_t>(cts >> 16);
    out[3] = static_cast<uint8_t>(cts >> 8);
    out[4] = static_cast<uint8_t>(cts);
  }
  emitRtmpAvMsg(false, std::move(out), dts);
}

void AvPacket2RtmpRemuxer::feedAudio(const base::AvPacket& pkt) {
  std::span<const uint8_t> payload = pkt.Payload.span();
  const int64_t ts = audioTime(pkt);
  std::vector<uint8_t> out;
  // Moves out into the message, so it can be used only once per packet. The high half of the first
  // byte names the format, such as 8 for mu-law and 7 for A-law.
  auto withPrefix = [&](std::initializer_list<uint8_t> prefix, std::span<const uint8_t> body) {
    out.reserve(prefix.size() + body.size());
    out.insert(out.end(), prefix);
    out.insert(out.end(), body.begin(), body.end());
    emitRtmpAvMsg(true, std::move(out), ts);
  };
  switch (pkt.PayloadType) {
    case base::AvPacketPtG711U: return withPrefix({0x82}, payload);
    case base::AvPacketPtG711A: return withPrefix({0x72}, payload);
    case base::AvPacketPtEac3: return withPrefix({0x91, 'e', 'c', '-', '3'}, payload);
    case base::AvPacketPtOpus: return withPrefix({0xDF}, payload);
    default: break;
  }
  // AAC
  if (option_.AudioFormat == base::kAvPacketFormatRaw) return withPrefix({0xAF, 0x01}, payload);
  if (option_.AudioFormat != base::kAvPacketFormatAdts) return;
  // The sequence header is made once, from the first packet whose ADTS header can be read. Until
  // that succeeds, packets are dropped and the next one tries again.
  if (!hasAdts2Asc_) {
    auto sh = aac::MakeAudioDataSeqHeaderWithAdtsHeader(payload);
    if (!sh) {
      Log().Errorf("{}", sh.error().Text());
      return;
    }
    emitRtmpAvMsg(true, std::move(*sh), ts);
    hasAdts2Asc_ = true;
  }
  // The size has to be tested before subspan, whose behavior is undefined when the offset lies
  // beyond the payload.
  if (payload.size() < 12) return;
  withPrefix({0xAF, 0x01}, payload.subspan(aac::kAdtsHeaderLength));
}

void AvPacket2RtmpRemuxer::emitRtmpAvMsg(bool isAudio, std::vector<uint8_t> payload, int64_t timestamp) {
  // When the builder fails, the current message is dropped with the metadata and the flag stays
  // down, so the next message tries again. The builder is copied under the lock and called outside
  // it, so a slow one does not block other remuxers.
  if (!hasEmittedMetadata_) {
    MetadataBuilder b;
    {
      std::lock_guard lk(gBuilderMu);
      b = Builder();
    }
    if (b) {
      const int audio = audioType_ == base::AvPacketPtAac ? 10 : -1;
      const int video = videoType_ == base::AvPacketPtAvc ? 7 : videoType_ == base::AvPacketPtHevc ? 12 : -1;
      auto md = b(-1, -1, audio, video);
      if (!md) {
        log_.Errorf("build metadata failed. err={}", md.error().Text());
        return;
      }
      base::RtmpMsg m;
      m.Header = {5, static_cast<uint32_t>(md->size()), base::kRtmpTypeIdMetadata, 1, 0};
      m.Payload = base::SharedBytes::Adopt(std::move(*md));
      if (onRtmpMsg_) onRtmpMsg_(std::move(m));
    }
    hasEmittedMetadata_ = true;
  }
  base::RtmpMsg m;
  m.Header.Csid = isAudio ? 6 : 7;
  m.Header.MsgTypeId = isAudio ? base::kRtmpTypeIdAudio : base::kRtmpTypeIdVideo;
  m.Header.MsgStreamId = 1;
  // The size must be read before the payload is moved away below. The 64-bit time is cut to 32
  // bits and so wraps to 0 at 2^32.
  m.Header.MsgLen = static_cast<uint32_t>(payload.size());
  m.Header.TimestampAbs = static_cast<uint32_t>(timestamp);
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  if (onRtmpMsg_) onRtmpMsg_(std::move(m));
}

}  // namespace remux
