// The publish and play sessions of the RTSP server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/logic/group_sub_writer.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"
#include "vidadedav/pkg/rtsp/log.h"
#include "vidadedav/pkg/rtsp/rtp_out.h"
#include "vidadedav/pkg/rtsp/server.h"

namespace rtsp {

namespace asio = boost::asio;

// ---------------------------------------------------------------- publish

PubSession::PubSession(std::shared_ptr<ServerCommandSession> cmd, base::UrlContext url)
    : cmd_(cmd), url_(std::move(url)) {
  std::weak_ptr<ServerCommandSession> w = cmd;
  in_ = std::make_shared<BaseInSession>(cmd->Executor(), base::SessionTypeRtspPub,
                                        [w](std::span<const uint8_t> b, int ch) -> Error {
                                          if (auto c = w.lock()) return c->WriteInterleavedPacket(b, ch);
                                          return base::ErrSessionNotStarted;
                                        });
  in_->SetRemoteAddr(cmd->RemoteAddr());
  Log().Infof("[{}] lifecycle new rtsp PubSession. session={}, streamName={}", in_->UniqueKey(),
              static_cast<const void*>(this), url_.LastItemOfPath);
}

PubSession::~PubSession() = default;

void PubSession::SetLogAppAndStream(const std::string& app, const std::string& stream) {
  auto l = Log().WithPrefix(app).WithPrefix(stream);
  in_->WithLog(l);
  if (auto c = cmd_.lock()) c->WithLog(l);
}

vornikerrors::Error PubSession::Dispose() {
  if (auto c = cmd_.lock()) c->Dispose();
  return in_->Dispose();
}

// ---------------------------------------------------------------- play

SubSession::SubSession(std::shared_ptr<ServerCommandSession> cmd, base::UrlContext url)
    : cmd_(cmd), ex_(cmd->Executor()), url_(std::move(url)), stat_(base::NewBasicSessionStat(base::SessionTypeRtspSub, cmd->RemoteAddr())),
      log_(Log()) {
  Log().Infof("[{}] lifecycle new rtsp SubSession. session={}, streamName={}", stat_.UniqueKey(),
              static_cast<const void*>(this), url_.LastItemOfPath);
}

SubSession::~SubSession() = default;

void SubSession::SetLogAppAndStream(const std::string& app, const std::string& stream) {
  log_ = Log().WithPrefix(app).WithPrefix(stream);
}

void SubSession::InitWithSdp(const sdp::LogicContext& ctx) {
  std::lock_guard lk(mu_);
  audio_.pt = ctx.HasAudio() ? ctx.GetAudioPayloadTypeOrigin() : -1;
  video_.pt = ctx.HasVideo() ? ctx.GetVideoPayloadTypeOrigin() : -1;
  audio_.control = ctx.audioAControl;
  video_.control = ctx.videoAControl;
}

void SubSession::FeedSdp(const sdp::LogicContext& ctx) {
  if (auto c = cmd_.lock()) c->FeedSdp(ctx);
}

SubSession::Track* SubSession::trackOfUri(const std::string& uri) {
  if (!audio_.control.empty() && uri.ends_with(audio_.control)) return &audio_;
  if (!video_.control.empty() && uri.ends_with(video_.control)) return &video_;
  return nullptr;
}

namespace {
// A slow or gone player's datagrams are dropped by the kernel; the queue bounds the rest.
asio::awaitable<bool> DrainUdp(asio::ip::udp::endpoint to, std::weak_ptr<vorniknet::UdpConnection> wc,
                               std::weak_ptr<SubSession> ws, std::vector<logic::SubItem> items) {
  // The connection closes its socket on this loop only, so the descriptor read here is still
  // its own. A closed one's number may already be another connection's: never send to it.
  auto c = wc.lock();
  if (!c) co_return false;
  int fd = c->NativeHandle();
  if (fd < 0) co_return false;
  size_t n = SendDatagrams(fd, to.data(), static_cast<socklen_t>(to.size()), items);
  if (auto s = ws.lock()) s->AddWriteBytes(static_cast<int64_t>(n));
  co_return true;
}
}  // namespace

// UDP media leaves from the player's loop too, through the same bounded queue as TCP.
void SubSession::startUdpWriter(Track& t, UdpDest dest) {
  std::weak_ptr<vorniknet::UdpConnection> wc = t.rtpConn;
  std::weak_ptr<SubSession> ws = weak_from_this();
  t.udpWriter = logic::SubWriter::Start(
      ex_,
      [dest, wc, ws](std::vector<logic::SubItem> items) { return DrainUdp(dest.to, wc, ws, std::move(items)); },
      [ws] {
        if (auto s = ws.lock()) (void)s->Dispose();
      });
}

Error SubSession::SetupWithConn(const std::string& uri, std::unique_ptr<vorniknet::UdpConnection> rtp,
                                std::unique_ptr<vorniknet::UdpConnection> rtcp, UdpDest dest) {
  std::lock_guard lk(mu_);
  Track* t = trackOfUri(uri);
  if (!t || t->rtpConn || disposed_.load()) {
    (void)rtp->Dispose();
    (void)rtcp->Dispose();
    return vornikerrors::Wrap(ErrRtspGeneric);
  }
  t->rtpConn = std::move(rtp);
  t->rtcpConn = std::move(rtcp);
  startUdpWriter(*t, dest);
  return {};
}

Error SubSession::SetupWithChannel(const std::string& uri, int rtpChannel, int rtcpChannel) {
  std::lock_guard lk(mu_);
  Track* t = trackOfUri(uri);
  if (!t) return vornikerrors::Wrap(ErrRtspGeneric);
  t->rtpChannel = rtpChannel;
  t->rtcpChannel = rtcpChannel;
  return {};
}

void SubSession::HandleInterleavedPacket(std::span<const uint8_t> packet, int channel) {
  // Players' RTCP is not interpreted.
  if (channel == audio_.rtpChannel || channel == video_.rtpChannel) {
    log_.Warnf("[{}] not supposed to read packet in rtp channel of BaseOutSession. channel={}, len={}", UniqueKey(),
               channel, packet.size());
  }
}

namespace {
// Packets of one picture held back per player before they go to its writer together.
constexpr size_t kHeldMax = 32;
}  // namespace

// The packets' forms are shared by every player (made once per packet). The packets of one
// picture arrive back to back: they are handed to the writer together with the picture's last
// one (the marker), so the player's loop wakes and writes once per picture, not per packet.
void SubSession::WriteRtpPacket(const rtprtcp::RtpPacket& pkt) {
  if (Stage.load() != 2 || disposed_.load()) return;
  std::shared_ptr<ServerCommandSession> c;
  std::lock_guard lk(mu_);
  if (Stage.load() != 2) return;  // paused while this packet came
  const int pt = pkt.Header.PacketType;
  Track* t = pt == audio_.pt ? &audio_ : pt == video_.pt ? &video_ : nullptr;
  if (!t) return;
  const bool more = t == &video_ && !pkt.Header.Mark;
  if (t->udpWriter) {
    t->udpHeld.push_back(SharedRtpForm(pkt.Raw, -1, false));
    if (!more || t->udpHeld.size() >= kHeldMax) {
      (void)t->udpWriter->PushList(t->udpHeld);
      t->udpHeld.clear();
    }
  }
  if (t->rtpChannel >= 0) {
    if (!(c = cmd_.lock())) return;
    tcpHeld_.push_back(SharedRtpForm(pkt.Raw, t->rtpChannel, c->IsWebSocket()));
    if (!more || tcpHeld_.size() >= kHeldMax) {
      int64_t n = 0;
      for (const auto& b : tcpHeld_) n += static_cast<int64_t>(b.size());
      if (auto w = c->Writer(); w && w->PushList(tcpHeld_)) stat_.AddWriteBytes(n);
      tcpHeld_.clear();
    }
  }
}

// The parts of a picture held back are dropped: a player is never sent a part of a picture.
void SubSession::Pause() {
  std::lock_guard lk(mu_);
  Stage.store(3);
  for (Track* t : {&audio_, &video_}) t->udpHeld.clear();
  tcpHeld_.clear();
}

void SubSession::Resume() {
  std::lock_guard lk(mu_);
  ResumeAtKeyFrame.store(true);
  Stage.store(2);
}

base::StatSession SubSession::GetStat() {
  std::lock_guard lk(mu_);
  return stat_.GetStat();
}

vornikerrors::Error SubSession::Dispose() {
  if (disposed_.exchange(true)) return {};
  log_.Infof("[{}] lifecycle dispose rtsp SubSession. session={}", UniqueKey(), static_cast<const void*>(this));
  asio::post(ex_, [self = shared_from_this()] {
    std::lock_guard lk(self->mu_);
    for (Track* t : {&self->audio_, &self->video_}) {
      if (t->udpWriter) t->udpWriter->Close();
      if (t->rtpConn) (void)t->rtpConn->Dispose();
      if (t->rtcpConn) (void)t->rtcpConn->Dispose();
    }
  });
  if (auto c = cmd_.lock()) c->Dispose();
  return {};
}

}  // namespace rtsp
