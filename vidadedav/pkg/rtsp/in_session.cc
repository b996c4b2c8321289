#include "vidadedav/pkg/rtsp/in_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/rtprtcp/rtp_header.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"
#include "vidadedav/pkg/rtsp/log.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtsp {

namespace asio = boost::asio;

namespace {
constexpr int kUnpackerMaxSize = 1024;

bool AudioSupported(const sdp::LogicContext& c) {
  auto b = c.GetAudioPayloadTypeBase();
  return (b == base::AvPacketPtAac && !c.Asc.empty()) || b == base::AvPacketPtG711U || b == base::AvPacketPtG711A ||
         b == base::AvPacketPtOpus;
}
bool VideoSupported(const sdp::LogicContext& c) {
  auto b = c.GetVideoPayloadTypeBase();
  return b == base::AvPacketPtAvc || b == base::AvPacketPtHevc;
}
}  // namespace

BaseInSession::BaseInSession(asio::any_io_executor ex, base::SessionType t, InterleavedWriter writer)
    : ex_(std::move(ex)), writer_(std::move(writer)), stat_(base::NewBasicSessionStat(t, "")), log_(Log()) {
  log_.Infof("[{}] lifecycle new rtsp BaseInSession. session={}", stat_.UniqueKey(), static_cast<const void*>(this));
}

BaseInSession::~BaseInSession() = default;

void BaseInSession::WithLog(vorniklog::Logger log) { log_ = std::move(log); }

void BaseInSession::InitWithSdp(sdp::LogicContext ctx) {
  {
    std::lock_guard lk(sdpMu_);
    sdpCtx_ = ctx;
  }
  auto self = weak_from_this();
  auto sink = [self](base::AvPacket p) {
    if (auto s = self.lock()) s->onAvPacket(std::move(p));
  };
  // An unknown payload type or a clock rate of 0 leaves that track without AV packets.
  audio_.unpacker.reset();
  video_.unpacker.reset();
  if (AudioSupported(ctx)) {
    if (auto u = rtprtcp::DefaultRtpUnpackerFactory(ctx.GetAudioPayloadTypeBase(), ctx.AudioClockRate, kUnpackerMaxSize,
                                                    sink, log_)) {
      audio_.unpacker = std::move(*u);
    }
  }
  if (!audio_.unpacker && ctx.HasAudio())
    log_.Warnf("[{}] audio unpacker not support for this type yet. type={}, clockRate={}", UniqueKey(),
               ctx.GetAudioPayloadTypeOrigin(), ctx.AudioClockRate);
  if (VideoSupported(ctx)) {
    if (auto u = rtprtcp::DefaultRtpUnpackerFactory(ctx.GetVideoPayloadTypeBase(), ctx.VideoClockRate, kUnpackerMaxSize,
                                                    sink, log_)) {
      video_.unpacker = std::move(*u);
    }
  }
  if (!video_.unpacker && ctx.HasVideo())
    log_.Warnf("[{}] video unpacker not support this type yet. type={}, clockRate={}", UniqueKey(),
               ctx.GetVideoPayloadTypeOrigin(), ctx.VideoClockRate);
  ownSsrc_ = rtprtcp::Rand32();
  audio_.rr.emplace(ctx.AudioClockRate > 0 ? ctx.AudioClockRate : 8000, ownSsrc_);
  video_.rr.emplace(ctx.VideoClockRate > 0 ? ctx.VideoClockRate : 90000, ownSsrc_);
  if (observer_) observer_->OnSdp(ctx);
}

void BaseInSession::SetObserver(logic::IRtspInObserver* observer) {
  asio::post(ex_, [self = shared_from_this(), observer] {
    if (self->disposed_.load()) return;
    self->observer_ = observer;
    self->observer_->OnSdp(self->GetSdp());
  });
}

BaseInSession::Track* BaseInSession::trackOfUri(const std::string& uri) {
  std::lock_guard lk(sdpMu_);
  if (sdpCtx_.HasAudioAControl() && uri.ends_with(sdpCtx_.audioAControl)) return &audio_;
  if (sdpCtx_.HasVideoAControl() && uri.ends_with(sdpCtx_.videoAControl)) return &video_;
  return nullptr;
}

Error BaseInSession::SetupWithConn(const std::string& uri, std::unique_ptr<vorniknet::UdpConnection> rtp,
                                   std::unique_ptr<vorniknet::UdpConnection> rtcp, asio::ip::address peer) {
  Track* t = trackOfUri(uri);
  if (!t || t->rtpConn) {
    (void)rtp->Dispose();
    (void)rtcp->Dispose();
    return vornikerrors::Wrap(ErrRtspGeneric);
  }
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
  peer_ = peer;
  t->rtpConn = std::move(rtp);
  t->rtcpConn = std::move(rtcp);
  startUdpRead(t->rtpConn, false);
  startUdpRead(t->rtcpConn, true);
  return {};
}

Error BaseInSession::SetupWithChannel(const std::string& uri, int rtpChannel, int rtcpChannel) {
  Track* t = trackOfUri(uri);
  if (!t) return vornikerrors::Wrap(ErrRtspGeneric);
  t->rtpChannel = rtpChannel;
  t->rtcpChannel = rtcpChannel;
  return {};
}

void BaseInSession::startUdpRead(std::shared_ptr<vorniknet::UdpConnection> c, bool rtcp) {
  std::weak_ptr<BaseInSession> w = weak_from_this();
  auto cb = [w, rtcp](std::span<const uint8_t> b, const asio::ip::udp::endpoint& from, const Error& err) {
    auto s = w.lock();
    if (!s || s->disposed_.load()) return false;
    if (err) {
      s->log_.Warnf("[{}] read udp packet failed. err={}", s->UniqueKey(), err.Text());
      return false;
    }
    // Only the session's peer may feed it.
    auto a = from.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a != s->peer_) return true;
    if (rtcp) {
      s->handleRtcpPacket(b, true);
    } else {
      s->handleRtpPacket(b);
    }
    return true;
  };
  asio::co_spawn(ex_, c->RunLoop(std::move(cb)), [c](std::exception_ptr e, Error) { base::RecoverFrom(e); });
}

void BaseInSession::HandleInterleavedPacket(std::span<const uint8_t> packet, int channel) {
  if (channel == audio_.rtpChannel || channel == video_.rtpChannel) {
    handleRtpPacket(packet);
  } else if (channel == audio_.rtcpChannel || channel == video_.rtcpChannel) {
    handleRtcpPacket(packet, false);
  } else {
    Log().Errorf("[{}] read interleaved packet but channel invalid. channel={}", UniqueKey(), channel);
  }
}

void BaseInSession::handleRtpPacket(std::span<const uint8_t> b) {
  stat_.AddReadBytes(static_cast<int64_t>(b.size()));
  if (b.size() < 12) {
    log_.Errorf("[{}] handleRtpPacket but length invalid. len={}", UniqueKey(), b.size());
    return;
  }
  const int pt = b[1] & 0x7F;
  int audioPt, videoPt;
  {
    std::lock_guard lk(sdpMu_);
    audioPt = sdpCtx_.GetAudioPayloadTypeOrigin();
    videoPt = sdpCtx_.GetVideoPayloadTypeOrigin();
  }
  if (pt != audioPt && pt != videoPt) {
    log_.Errorf("[{}] handleRtpPacket but type invalid. type={}", UniqueKey(), pt);
    return;
  }
  auto pkt = rtprtcp::ParseRtpPacket(b);
  if (!pkt) {
    log_.Errorf("[{}] handleRtpPacket invalid rtp packet. err={}", UniqueKey(), pkt.error().Text());
    return;
  }
  Track& t = pt == audioPt ? audio_ : video_;
  t.ssrc.store(pkt->Header.Ssrc);
  if (observer_) observer_->OnRtpPacket(*pkt);
  if (t.rr) t.rr->FeedRtpPacket(pkt->Header.Seq);
  if (t.unpacker) {
    t.unpacker->FeedAt(std::move(*pkt), std::chrono::system_clock::now());
    armGapTimer(t);
  }
}

// A gap that no later packet comes to end is given up by this timer on the session's loop.
void BaseInSession::armGapTimer(Track& t) {
  if (t.gapTimerArmed || !t.unpacker) return;
  auto deadline = t.unpacker->GapDeadline();
  if (!deadline) return;
  t.gapTimerArmed = true;
  auto timer = std::make_shared<asio::steady_timer>(ex_);
  auto wait = *deadline - std::chrono::system_clock::now();
  timer->expires_after(wait > std::chrono::system_clock::duration::zero()
                           ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)
                           : std::chrono::steady_clock::duration::zero());
  std::weak_ptr<BaseInSession> w = weak_from_this();
  Track* tp = &t;
  timer->async_wait([w, tp, timer](const boost::system::error_code&) {
    auto s = w.lock();
    if (!s) return;
    tp->gapTimerArmed = false;
    if (s->disposed_.load() || !tp->unpacker) return;
    tp->unpacker->CheckGap(std::chrono::system_clock::now());
    // CheckGap leaves no deadline in the past, so this re-arms only for a later gap.
    s->armGapTimer(*tp);
  });
}

void BaseInSession::onAvPacket(base::AvPacket pkt) {
  if (observer_ && !disposed_.load()) observer_->OnAvPacket(pkt);
}

void BaseInSession::handleRtcpPacket(std::span<const uint8_t> b, bool overUdp) {
  stat_.AddReadBytes(static_cast<int64_t>(b.size()));
  if (b.size() < 2) {
    log_.Errorf("[{}] handleRtcpPacket but length invalid. len={}", UniqueKey(), b.size());
    return;
  }
  if (b[1] != rtprtcp::kRtcpPacketTypeSr) {
    log_.Debugf("[{}] handleRtcpPacket but type unknown. type={}, len={}, hex={}", UniqueKey(), b[1], b.size(),
                base::HexDumpPrefix(b, 32));
    return;
  }
  auto sr = rtprtcp::ParseSr(b);
  if (!sr) {
    log_.Errorf("[{}] handleRtcpPacket but length invalid. len={}", UniqueKey(), b.size());
    return;
  }
  Track* t = nullptr;
  if (audio_.ssrc.load() != 0 && sr->SenderSsrc == audio_.ssrc.load()) t = &audio_;
  else if (video_.ssrc.load() != 0 && sr->SenderSsrc == video_.ssrc.load()) t = &video_;
  if (!t || !t->rr) return;
  t->rr->SetSsrc(ownSsrc_, sr->SenderSsrc);
  auto rr = t->rr->Produce(sr->GetMiddleNtp());
  if (!rr) return;
  // Reports go to the peer's RTCP port of SETUP, never to whoever sent the report.
  if (overUdp) {
    if (!t->rtcpConn) return;
    (void)t->rtcpConn->Write(*rr);
  } else if (t->rtcpChannel >= 0 && writer_) {
    (void)writer_(*rr, t->rtcpChannel);
  }
  stat_.AddWriteBytes(static_cast<int64_t>(rr->size()));
}

void BaseInSession::WriteRtpRtcpDummy() {
  static const uint8_t kDummyRtp[12] = {0x80};
  static const uint8_t kDummyRtcp[8] = {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 0};
  for (Track* t : {&video_, &audio_}) {
    if (t->rtpConn) (void)t->rtpConn->Write(kDummyRtp);
    if (t->rtcpConn) (void)t->rtcpConn->Write(kDummyRtcp);
  }
}

sdp::LogicContext BaseInSession::GetSdp() {
  std::lock_guard lk(sdpMu_);
  return sdpCtx_;
}

void BaseInSession::SetRemoteAddr(std::string a) {
  std::lock_guard lk(statMu_);
  stat_.SetRemoteAddr(std::move(a));
}

base::StatSession BaseInSession::GetStat() {
  std::lock_guard lk(statMu_);
  return stat_.GetStat();
}

Error BaseInSession::Dispose() {
  if (disposed_.exchange(true)) return {};
  log_.Infof("[{}] lifecycle dispose rtsp BaseInSession. session={}", UniqueKey(), static_cast<const void*>(this));
  asio::post(ex_, [self = shared_from_this()] {
    self->observer_ = nullptr;
    for (Track* t : {&self->audio_, &self->video_}) {
      if (t->rtpConn) (void)t->rtpConn->Dispose();
      if (t->rtcpConn) (void)t->rtcpConn->Dispose();
    }
  });
  return {};
}

}  // namespace rtsp
