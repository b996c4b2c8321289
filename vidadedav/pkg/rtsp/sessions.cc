// The publish and play sessions of the RTSP server.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "vidadedav/pkg/base/hex_dump.h"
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

SubSession::SubSession(std::shared_ptr<ServerCommandSession> cmd, const base::UrlContext& url)
    : cmd_(cmd),
      app_(url.PathWithoutLastItem),
      stream_(url.LastItemOfPath),
      query_(url.RawQuery),
      url_(url.RawUrlWithoutUserInfo),
      stat_(base::NewBasicSessionStat(base::SessionTypeRtspSub, cmd->RemoteAddr())) {
  Log().Infof("[{}] lifecycle new rtsp SubSession. session={}, streamName={}", stat_.UniqueKey(),
              static_cast<const void*>(this), stream_);
}

// Only the last owner is left: nothing else can send on the descriptors.
SubSession::~SubSession() { closeUdp(); }

void SubSession::SetLogAppAndStream(const std::string& app, const std::string& stream) {
  std::lock_guard lk(mu_);
  logAppStream_ = true;
  if (app != app_ || stream != stream_) logPrefix_ = std::make_unique<LogPrefix>(LogPrefix{app, stream});
}

vorniklog::Logger SubSession::logger() const {
  if (!logAppStream_) return Log();
  if (logPrefix_) return Log().WithPrefix(logPrefix_->app).WithPrefix(logPrefix_->stream);
  return Log().WithPrefix(app_).WithPrefix(stream_);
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

SubSession::Track* SubSession::trackOfPt(int pt) {
  return pt == audio_.pt ? &audio_ : pt == video_.pt ? &video_ : nullptr;
}

Error SubSession::SetupWithConn(const std::string& uri, asio::ip::udp::socket rtp, asio::ip::udp::socket rtcp,
                                UdpDest dest) {
  std::lock_guard lk(mu_);
  Track* t = trackOfUri(uri);
  if (!t || t->rtpFd >= 0 || disposed_.load()) {
    boost::system::error_code ec;
    rtp.close(ec);
    rtcp.close(ec);
    return vornikerrors::Wrap(ErrRtspGeneric);
  }
  // Plain descriptors: the session only sends on them, and reads what the player sent when it
  // sends, so the loop's reactor needs to know nothing of them.
  boost::system::error_code ec;
  t->rtpFd = rtp.release(ec);
  t->rtcpFd = rtcp.release(ec);
  t->to = dest.to;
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
  std::lock_guard lk(mu_);
  if (channel == audio_.rtpChannel || channel == video_.rtpChannel) {
    logger().Warnf("[{}] not supposed to read packet in rtp channel of BaseOutSession. channel={}, len={}", UniqueKey(),
                   channel, packet.size());
  }
}

namespace {
// Packets of one picture held back per player before they go to its writer together.
constexpr size_t kHeldMax = 32;
// The room a held list keeps between pictures; a key frame's larger one is given back.
constexpr size_t kHeldKeep = 4;
// Every so many batches of datagrams, what the player sent to our ports is read away.
constexpr uint32_t kDrainEvery = 64;
// Datagrams from the player that are logged in full (per socket).
constexpr uint8_t kDebugLogMax = 3;
// Datagrams read away per socket at a time: anyone may send to these ports, and a flood must
// not hold the player's loop (the kernel drops what its buffer cannot take).
constexpr int kDrainMax = 256;

void TrimHeld(std::vector<connection::Block>& v) {
  v.clear();
  if (v.capacity() > kHeldKeep) std::vector<connection::Block>().swap(v);
}

int RtpPt(const connection::Block& b) { return b.size() >= 2 ? (b.data()[1] & 0x7f) : -1; }
}  // namespace

void SubSession::flushHeld(ServerCommandSession& c) {
  auto w = c.Writer();
  if (!heldTcp_.empty()) {
    int64_t n = 0;
    for (const auto& b : heldTcp_) n += static_cast<int64_t>(b.size());
    if (w && w->PushList(heldTcp_)) stat_.AddWriteBytes(n);
    TrimHeld(heldTcp_);
  }
  if (!heldUdp_.empty()) {
    // Counted when sent: the kernel may refuse some.
    for (auto& b : heldUdp_) {
      if (!w || !w->Push(logic::SubItem{logic::SubItem::kDatagram, std::move(b), {}})) break;
    }
    TrimHeld(heldUdp_);
  }
}

// The packets' forms are shared by every player (made once per packet). The packets of one
// picture arrive back to back: they are handed to the writer together with the picture's last
// one (the marker), so the player's loop wakes and writes once per picture, not per packet.
void SubSession::WriteRtpPacket(const rtprtcp::RtpPacket& pkt) {
  if (Stage.load() != 2 || disposed_.load()) return;
  std::lock_guard lk(mu_);
  if (Stage.load() != 2) return;  // paused while this packet came
  Track* t = trackOfPt(pkt.Header.PacketType);
  if (!t) return;
  auto c = cmd_.lock();
  if (!c) return;
  const bool more = t == &video_ && !pkt.Header.Mark;
  if (t->rtpFd >= 0) heldUdp_.push_back(SharedRtpForm(pkt.Raw, -1));
  if (t->rtpChannel >= 0) heldTcp_.push_back(SharedRtpForm(pkt.Raw, t->rtpChannel));
  if (!more || heldTcp_.size() >= kHeldMax || heldUdp_.size() >= kHeldMax) flushHeld(*c);
}

size_t SubSession::SendUdp(std::span<const logic::SubItem> items) {
  // Descriptors are closed on this loop only: the ones read here stay the tracks' own while
  // this runs, and the group's writes need not wait for the system calls.
  struct Dest {
    int pt, fd;
    asio::ip::udp::endpoint to;
  } dests[2];
  {
    std::lock_guard lk(mu_);
    dests[0] = {audio_.pt, audio_.rtpFd, audio_.to};
    dests[1] = {video_.pt, video_.rtpFd, video_.to};
  }
  size_t sent = 0;
  while (!items.empty()) {
    const int pt = RtpPt(items.front().block);
    size_t n = 1;
    while (n < items.size() && RtpPt(items[n].block) == pt) ++n;
    for (const auto& d : dests) {
      if (d.pt != pt || d.fd < 0) continue;
      sent += SendDatagrams(d.fd, d.to.data(), static_cast<socklen_t>(d.to.size()), items.first(n));
      break;
    }
    items = items.subspan(n);
  }
  if (udpBatches_++ % kDrainEvery == 0) drainUdpReads();
  stat_.AddWriteBytes(static_cast<int64_t>(sent));
  return sent;
}

void SubSession::drainUdpReads() {
  int fds[2][2];
  {
    std::lock_guard lk(mu_);
    fds[0][0] = audio_.rtpFd, fds[0][1] = audio_.rtcpFd;
    fds[1][0] = video_.rtpFd, fds[1][1] = video_.rtcpFd;
  }
  Track* tracks[2] = {&audio_, &video_};
  for (int t = 0; t < 2; ++t) {
    for (int k = 0; k < 2; ++k) {
      if (fds[t][k] < 0) continue;
      uint8_t buf[1500];
      ssize_t r;
      for (int i = 0; i < kDrainMax && (r = ::recv(fds[t][k], buf, sizeof buf, MSG_DONTWAIT)) >= 0; ++i) {
        auto& logged = tracks[t]->logged[k];
        if (logged >= kDebugLogMax) continue;
        ++logged;
        std::lock_guard lk(mu_);
        logger().Debugf("[{}] LOGPACKET. read {}={}", UniqueKey(), k == 0 ? "rtp" : "rtcp",
                        base::HexDumpPrefix(std::span<const uint8_t>(buf, static_cast<size_t>(r)), 32));
      }
    }
  }
}

void SubSession::closeUdp() {
  for (Track* t : {&audio_, &video_}) {
    for (int* fd : {&t->rtpFd, &t->rtcpFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
}

// The parts of a picture held back are dropped: a player is never sent a part of a picture.
void SubSession::Pause() {
  std::lock_guard lk(mu_);
  Stage.store(3);
  TrimHeld(heldTcp_);
  TrimHeld(heldUdp_);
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
  {
    std::lock_guard lk(mu_);
    logger().Infof("[{}] lifecycle dispose rtsp SubSession. session={}", UniqueKey(), static_cast<const void*>(this));
    TrimHeld(heldTcp_);
    TrimHeld(heldUdp_);
  }
  // The connection's writer sends on the descriptors from the player's loop: they are closed
  // there. Without the connection nothing sends on them any more.
  auto c = cmd_.lock();
  if (!c) {
    std::lock_guard lk(mu_);
    closeUdp();
    return {};
  }
  asio::post(c->Executor(), [self = shared_from_this()] {
    std::lock_guard lk(self->mu_);
    self->closeUdp();
  });
  c->Dispose();
  return {};
}

}  // namespace rtsp
