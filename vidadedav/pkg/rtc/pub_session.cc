#include <strings.h>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/rtc/sessions.h"
#include "vidadedav/pkg/rtprtcp/rtcp.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"
#include "vidadedav/pkg/rtprtcp/rtp_unpacker.h"

namespace rtc {

// One received track: its unpacker (reorder list and depacketiser), loss detection for NACK
// and the receiver report.
struct PubSession::Track {
  int pt = -1;
  int clockRate = 0;
  base::AvPacketPt avPt = base::AvPacketPtUnknown;
  uint32_t ssrc = 0;
  std::unique_ptr<rtprtcp::IRtpUnpacker> unpacker;
  std::unique_ptr<rtprtcp::RrProducer> rr;
  int32_t maxSeq = -1;
  bool sawKeyFrame = false;
  // The access unit being handed on (one picture from the depacketiser).
  std::vector<uint8_t> au;
  int64_t auMs = 0;
  bool auKey = false;
  PubClock::Clock::time_point auArrived{};  // when it came out of the depacketiser
};

namespace {

constexpr int kReorderPackets = 64;
constexpr uint32_t kPliTicks = 8;  // 2 s of connection ticks

// An IDR picture (H.264), or a random-access picture the stream can start at (H.265: IDR
// and CRA).
bool HasKeyPicture(std::span<const uint8_t> avcc, bool hevc) {
  size_t i = 0;
  while (i + 4 < avcc.size()) {
    uint32_t len = uint32_t{avcc[i]} << 24 | uint32_t{avcc[i + 1]} << 16 | uint32_t{avcc[i + 2]} << 8 | avcc[i + 3];
    uint8_t b = avcc[i + 4];
    if (hevc ? ((b >> 1) & 0x3F) >= 19 && ((b >> 1) & 0x3F) <= 21 : (b & 0x1F) == 5) return true;
    i += 4 + size_t{len};
  }
  return false;
}

// The publisher's first H.264 (packetization-mode 1) or H.265 format, in its own order.
const OfferCodec* PickVideo(const OfferMedia& m, base::AvPacketPt& pt) {
  for (const auto& c : m.codecs) {
    if (c.clockRate != 90000) continue;
    if (strcasecmp(c.name.c_str(), "H264") == 0 && c.fmtp.find("packetization-mode=1") != std::string::npos) {
      pt = base::AvPacketPtAvc;
      return &c;
    }
    if (strcasecmp(c.name.c_str(), "H265") == 0) {
      pt = base::AvPacketPtHevc;
      return &c;
    }
  }
  return nullptr;
}

// Length prefixes to start codes, in place of a copy: the group takes Annex-B from WebRTC.
base::SharedBytes ToAnnexb(std::span<const uint8_t> avcc) {
  std::vector<uint8_t> out(avcc.begin(), avcc.end());
  size_t i = 0;
  while (i + 4 <= out.size()) {
    uint32_t len = uint32_t{out[i]} << 24 | uint32_t{out[i + 1]} << 16 | uint32_t{out[i + 2]} << 8 | out[i + 3];
    out[i] = out[i + 1] = out[i + 2] = 0;
    out[i + 3] = 1;
    i += 4 + size_t{len};
  }
  return base::SharedBytes::Adopt(std::move(out));
}

}  // namespace

PubSession::PubSession(std::string remoteAddr, std::shared_ptr<PeerConnection> pc, base::UrlContext urlCtx)
    : RtcSessionOf(base::SessionTypeRtcPub, std::move(remoteAddr), std::move(pc), std::move(urlCtx)) {
  log_ = base::Log().WithPrefix(HexAddr(this));
  log_.Infof("new rtc pub session, uniquekey:{}, url:{}", stat_.UniqueKey(), base::RedactSecretInUrl(urlCtx_.Url));
}

PubSession::~PubSession() = default;

void PubSession::SetObserver(logic::IAvPacketObserver* observer) { observer_ = observer; }

std::string PubSession::GetAnswerSDP() {
  std::vector<AnswerMedia> plan;
  for (const auto& m : pc_->Offer().media) {
    AnswerMedia a;
    a.offer = &m;
    const OfferCodec* c = nullptr;
    auto t = std::make_unique<Track>();
    if (m.kind == "video" && !video_) {
      c = PickVideo(m, t->avPt);
    } else if (m.kind == "audio" && !audio_) {
      if ((c = m.FindCodec("opus", 48000))) t->avPt = base::AvPacketPtOpus;
      else if ((c = m.FindCodec("PCMA", 8000))) t->avPt = base::AvPacketPtG711A;
      else if ((c = m.FindCodec("PCMU", 8000))) t->avPt = base::AvPacketPtG711U;
    }
    if (c && c->clockRate > 0) {
      t->pt = c->pt;
      t->clockRate = c->clockRate;
      if (!m.ssrcs.empty()) t->ssrc = m.ssrcs.front();
      Track* raw = t.get();
      std::weak_ptr<PubSession> w = weak_from_this();
      auto unpacker = rtprtcp::DefaultRtpUnpackerFactory(
          t->avPt, t->clockRate, kReorderPackets, [w, raw](base::AvPacket pkt) {
            auto self = w.lock();
            if (!self || self->disposed_.load()) return;
            bool hevc = raw->avPt == base::AvPacketPtHevc;
            const auto now = PubClock::Clock::now();
            if (raw->avPt != base::AvPacketPtAvc && !hevc) return self->deliver(*raw, std::move(pkt), now);
            // The depacketiser hands on whole pictures (every unit of one RTP time).
            auto nal = pkt.Payload.span();
            raw->au.assign(nal.begin(), nal.end());
            raw->auArrived = now;
            raw->auMs = pkt.Timestamp;
            raw->auKey = HasKeyPicture(nal, hevc);
            self->flushAu(*raw);
          });
      if (unpacker) {
        t->unpacker = std::move(*unpacker);
        t->rr = std::make_unique<rtprtcp::RrProducer>(t->clockRate, 0, t->ssrc);
        a.pt = c->pt;
        a.direction = Direction::kRecvOnly;
        log_.Infof("create {} un packer, mimetype: {}/{}", m.kind, c->name, c->clockRate);
        (m.kind == "video" ? video_ : audio_) = std::move(t);
      }
    }
    if (a.pt < 0 && (m.kind == "video" || m.kind == "audio")) {
      std::string names;
      for (const auto& oc : m.codecs) names += fmt::format("{}{}/{}", names.empty() ? "" : " ", oc.name.empty() ? std::to_string(oc.pt) : oc.name, oc.clockRate);
      log_.Warnf("unsupport mineType: {} {}", m.kind, names);
    }
    plan.push_back(a);
  }
  if (!video_ && !audio_) {
    refusal_ = "the offer has no track in a codec taken here (video: H264 with packetization-mode=1 or H265; audio: "
               "opus, PCMA or PCMU)";
    return {};
  }
  return pc_->Answer(std::move(plan));
}

void PubSession::flushAu(Track& t) {
  bool key = t.auKey;
  base::AvPacket pkt;
  pkt.PayloadType = t.avPt;
  pkt.Timestamp = t.auMs;
  pkt.Payload = ToAnnexb(t.au);
  t.au.clear();
  t.auKey = false;
  // The stream starts at a key frame (its parameter sets travel with it).
  if (!t.sawKeyFrame && !key) return;
  t.sawKeyFrame = true;
  deliver(t, std::move(pkt), t.auArrived);
}

// Decode times are left to the group, which derives them from the presentation order.
void PubSession::deliver(Track& t, base::AvPacket pkt, PubClock::Clock::time_point arrived) {
  pkt.Timestamp = clock_.Map(&t == video_.get() ? PubClock::kVideo : PubClock::kAudio, pkt.Timestamp, arrived);
  pkt.Pts = pkt.Timestamp;
  if (auto* o = observer_.load()) o->OnAvPacket(pkt);
}

void PubSession::RunLoop() {
  std::weak_ptr<PubSession> w = weak_from_this();
  pc_->OnState([w](PcState s) {
    auto self = w.lock();
    if (!self) return;
    self->log_.Infof("peer connection state: {}", PcStateName(s));
    if (s == PcState::kConnected && self->video_) self->pc_->SendPli(self->video_->ssrc);
    if (s == PcState::kDisconnected || s == PcState::kFailed || s == PcState::kClosed) self->ended();
  });
  pc_->OnRtp([w](std::span<const uint8_t> b) {
    if (auto self = w.lock()) self->onRtp(b);
  });
  pc_->OnTick([w] {
    if (auto self = w.lock()) self->tick();
  });
  pc_->Start();
}

void PubSession::onRtp(std::span<const uint8_t> b) {
  auto pkt = rtprtcp::ParseRtpPacket(b);
  if (!pkt) return;
  Track* t = nullptr;
  if (video_ && pkt->Header.PacketType == video_->pt) t = video_.get();
  else if (audio_ && pkt->Header.PacketType == audio_->pt) t = audio_.get();
  if (!t) return;  // a payload type we did not answer
  stat_.AddReadBytes(static_cast<int64_t>(pkt->BodySpan().size()));
  if (t->ssrc != pkt->Header.Ssrc) {
    t->ssrc = pkt->Header.Ssrc;
    t->rr->SetSsrc(0, t->ssrc);
  }
  uint16_t seq = pkt->Header.Seq;
  t->rr->FeedRtpPacket(seq);
  if (t == video_.get()) {
    // Ask again for what a gap in the sequence left out (at most 32 at a time).
    if (t->maxSeq >= 0 && rtprtcp::SeqAfter(seq, static_cast<uint16_t>(t->maxSeq))) {
      uint16_t gap = static_cast<uint16_t>(seq - static_cast<uint16_t>(t->maxSeq) - 1);
      if (gap > 0 && gap <= 32) {
        std::vector<uint16_t> lost;
        for (uint16_t i = 1; i <= gap; i++) lost.push_back(static_cast<uint16_t>(t->maxSeq + i));
        pc_->SendNack(t->ssrc, lost);
      }
    }
    if (t->maxSeq < 0 || rtprtcp::SeqAfter(seq, static_cast<uint16_t>(t->maxSeq))) t->maxSeq = seq;
  }
  t->unpacker->Feed(std::move(*pkt));
}

void PubSession::tick() {
  auto now = rtprtcp::RtpPacketList::ArrivalTime::clock::now();
  bool second = ++ticks_ % 4 == 0;
  for (Track* t : {video_.get(), audio_.get()}) {
    if (!t) continue;
    if (auto d = t->unpacker->GapDeadline(); d && *d <= now) t->unpacker->CheckGap(now);
    if (second)
      if (auto rr = t->rr->Produce(0)) pc_->SendRtcpRaw(std::move(*rr));
  }
  // WebRTC encoders send a key frame only when asked; players that join later (and HLS
  // segments) need one every few seconds, as a camera sends them.
  if (video_ && video_->ssrc && (ticks_ % kPliTicks == 0 || (second && !video_->sawKeyFrame)))
    pc_->SendPli(video_->ssrc);
}

void PubSession::ended() {
  std::call_once(endOnce_, [this] {
    log_.Infof("rtc pub session close, streamName:{}", StreamName());
    if (auto f = std::move(onEnd_)) f();
    Dispose();
  });
}

Error PubSession::Dispose() {
  std::call_once(disposeOnce_, [this] {
    disposed_ = true;
    log_.Infof("lifecycle dispose rtc PubSession.");
    pc_->Close();
  });
  return {};
}

}  // namespace rtc
