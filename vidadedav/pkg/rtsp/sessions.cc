// The publish and play sessions of the RTSP server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "vidadedav/pkg/base/httpsub/websocket.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/logic/group_sub_writer.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"
#include "vidadedav/pkg/rtsp/log.h"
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

// UDP media leaves from the player's loop too, through the same bounded queue as TCP.
void SubSession::startUdpWriter(Track& t) {
  std::weak_ptr<vorniknet::UdpConnection> wc = t.rtpConn;
  std::weak_ptr<SubSession> ws = weak_from_this();
  t.udpWriter = logic::SubWriter::Start(
      ex_,
      [wc, ws](std::vector<logic::SubItem> items) -> asio::awaitable<bool> {
        auto c = wc.lock();
        if (!c) co_return false;
        for (auto& it : items) {
          // A refused datagram (the player went away) is only dropped: UDP keeps no state.
          if (!c->Write(it.block.span())) {
            if (auto s = ws.lock()) s->stat_.AddWriteBytes(static_cast<int64_t>(it.block.size()));
          }
        }
        co_return true;
      },
      [ws] {
        if (auto s = ws.lock()) (void)s->Dispose();
      });
}

Error SubSession::SetupWithConn(const std::string& uri, std::unique_ptr<vorniknet::UdpConnection> rtp,
                                std::unique_ptr<vorniknet::UdpConnection> rtcp) {
  std::lock_guard lk(mu_);
  Track* t = trackOfUri(uri);
  if (!t || t->rtpConn || disposed_.load()) {
    (void)rtp->Dispose();
    (void)rtcp->Dispose();
    return vornikerrors::Wrap(ErrRtspGeneric);
  }
  t->rtpConn = std::move(rtp);
  t->rtcpConn = std::move(rtcp);
  startUdpWriter(*t);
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

void SubSession::WriteRtpPacket(const rtprtcp::RtpPacket& pkt) {
  if (Stage.load() != 2 || disposed_.load()) return;
  std::shared_ptr<logic::SubWriter> udp;
  int channel = -1;
  {
    std::lock_guard lk(mu_);
    const int pt = pkt.Header.PacketType;
    Track* t = pt == audio_.pt ? &audio_ : pt == video_.pt ? &video_ : nullptr;
    if (!t) return;
    udp = t->udpWriter;
    channel = t->rtpChannel;
  }
  // The packet's bytes are shared by every player, never copied per player.
  auto raw = connection::Block::Of(pkt.Raw);
  if (udp) (void)udp->PushBytes(raw);
  if (channel >= 0) {
    auto c = cmd_.lock();
    if (!c) return;
    const uint8_t h[4] = {kInterleavedMagic, static_cast<uint8_t>(channel), static_cast<uint8_t>(raw.size() >> 8),
                          static_cast<uint8_t>(raw.size())};
    std::vector<connection::Block> bs;
    if (c->IsWebSocket()) {
      auto wh = base::MakeWsBinaryHeader(raw.size() + 4);
      bs.push_back(connection::Block::Copy(std::span<const uint8_t>(wh)));
    }
    bs.push_back(connection::Block::Copy(std::span<const uint8_t>(h, 4)));
    bs.push_back(raw);
    if (auto w = c->Writer(); w && w->PushList(bs)) stat_.AddWriteBytes(static_cast<int64_t>(raw.size() + 4));
  }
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
