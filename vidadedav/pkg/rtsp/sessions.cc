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
      stat_(base::NewBasicSessionStat(base::SessionTypeRtspSub, cmd->RemoteAddr())),
      ws_(cmd->IsWebSocket()) {
  names_.reserve(url.PathWithoutLastItem.size() + url.LastItemOfPath.size() + url.RawQuery.size() +
                 url.RawUrlWithoutUserInfo.size());
  names_ += url.PathWithoutLastItem;
  at_[0] = static_cast<uint32_t>(names_.size());
  names_ += url.LastItemOfPath;
  at_[1] = static_cast<uint32_t>(names_.size());
  names_ += url.RawQuery;
  at_[2] = static_cast<uint32_t>(names_.size());
  names_ += url.RawUrlWithoutUserInfo;
  Log().Infof("[{}] lifecycle new rtsp SubSession. session={}, streamName={}", stat_.UniqueKey(),
              static_cast<const void*>(this), url.LastItemOfPath);
}

// Only the last owner is left: nothing else can send on the descriptors.
SubSession::~SubSession() { closeUdp(); }

void SubSession::SetLogAppAndStream(const std::string& app, const std::string& stream) {
  std::lock_guard lk(mu_);
  logAppStream_ = true;
  if (app != AppName() || stream != StreamName()) logPrefix_ = std::make_unique<LogPrefix>(LogPrefix{app, stream});
}

vorniklog::Logger SubSession::logger() const {
  if (!logAppStream_) return Log();
  if (logPrefix_) return Log().WithPrefix(logPrefix_->app).WithPrefix(logPrefix_->stream);
  return Log().WithPrefix(names_.substr(0, at_[0])).WithPrefix(names_.substr(at_[0], at_[1] - at_[0]));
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
  if (!t || rtpFdOf(t) >= 0 || disposed_.load()) {
    boost::system::error_code ec;
    rtp.close(ec);
    rtcp.close(ec);
    return vornikerrors::Wrap(ErrRtspGeneric);
  }
  if (!udp_) udp_ = std::make_unique<std::array<UdpPorts, 2>>();
  UdpPorts* u = udpOf(t);
  // Plain descriptors: the session only sends on them, and reads what the player sent when it
  // sends, so the loop's reactor needs to know nothing of them.
  boost::system::error_code ec;
  u->rtpFd = rtp.release(ec);
  u->rtcpFd = rtcp.release(ec);
  u->to = dest.to;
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

bool PushDatagram(logic::SubWriter* w, connection::Block b) {
  // Counted when sent: the kernel may refuse some.
  return w && w->Push(logic::SubItem{logic::SubItem::kDatagram, std::move(b), {}});
}
}  // namespace

void SubSession::flushRun(logic::SubWriter* w) {
  if (held_.n == 0) return;
  auto b = held_.run->Prefix(held_.n);
  const auto n = static_cast<int64_t>(b.size());
  if (held_.udp) {
    (void)PushDatagram(w, std::move(b));
  } else if (w && w->PushBytes(std::move(b))) {
    stat_.AddWriteBytes(n);
  }
  held_ = {};
}

void SubSession::flushHeld(logic::SubWriter* w) {
  flushRun(w);
  if (wsHeld_ && !wsHeld_->empty()) {
    int64_t n = 0;
    for (const auto& b : *wsHeld_) n += static_cast<int64_t>(b.size());
    if (w && w->PushList(*wsHeld_)) stat_.AddWriteBytes(n);
    TrimHeld(*wsHeld_);
  }
}

void SubSession::dropHeld() {
  held_ = {};
  if (wsHeld_) TrimHeld(*wsHeld_);
}

// The player goes on in the run it holds when the run has this packet next (another player
// put it there) or ends here unsealed (the packet is appended); else what it holds leaves and
// it begins the run that starts with this packet.
void SubSession::hold(const base::SharedBytes& raw, int channel, bool udp, logic::SubWriter* w) {
  if (held_.n > 0 && held_.udp == udp) {
    auto& r = *held_.run;
    if (r.Is(held_.n, raw)) {
      ++held_.n;
      return;
    }
    if (held_.n == r.Count() && !r.Sealed()) {
      r.Append(raw);
      ++held_.n;
      return;
    }
  }
  flushRun(w);
  held_.run = PictureForm::Begin(raw, channel);
  held_.n = 1;
  held_.udp = udp;
}

// The packets' forms are shared by every player (made once per packet, a picture's run once
// per picture). The packets of one picture arrive back to back: they are handed to the writer
// together with the picture's last one (the marker), as one item, so the player's loop wakes
// and writes once per picture, not per packet.
void SubSession::WriteRtpPacket(const rtprtcp::RtpPacket& pkt) {
  if (Stage.load() != 2 || disposed_.load()) return;
  std::lock_guard lk(mu_);
  if (Stage.load() != 2) return;  // paused while this packet came
  Track* t = trackOfPt(pkt.Header.PacketType);
  if (!t) return;
  auto c = cmd_.lock();
  if (!c) return;
  auto writer = c->Writer();
  logic::SubWriter* w = writer.get();
  const bool video = t == &video_;
  const bool more = video && !pkt.Header.Mark;
  const bool tcp = t->rtpChannel >= 0;
  const bool udp = rtpFdOf(t) >= 0;
  if (tcp && ws_) {
    if (!wsHeld_) wsHeld_ = std::make_unique<std::vector<connection::Block>>();
    wsHeld_->push_back(SharedRtpForm(pkt.Raw, t->rtpChannel));
  } else if (video && (tcp || udp)) {
    // Over UDP the run's frames are only the datagrams' framing (channel 0).
    hold(pkt.Raw, tcp ? t->rtpChannel : 0, !tcp, w);
  } else {
    // What was held of the picture leaves first.
    flushRun(w);
    if (tcp) {
      auto b = SharedRtpForm(pkt.Raw, t->rtpChannel);
      const auto n = static_cast<int64_t>(b.size());
      if (w && w->PushBytes(std::move(b))) stat_.AddWriteBytes(n);
    }
  }
  // A video track set up both ways sends its datagrams as they come.
  // A datagram item that begins with the interleaved magic is taken for a framed run (an RTP
  // packet never does, but a publisher's are not checked for their version): such a packet
  // goes framed, as a run of its own.
  if (udp && (!video || tcp)) {
    (void)PushDatagram(w, SharedRtpForm(pkt.Raw, IsFramedRun(pkt.Raw.span()) ? 0 : -1));
  }
  if (!more || held_.n >= kHeldMax || (wsHeld_ && wsHeld_->size() >= kHeldMax)) flushHeld(w);
}

size_t SubSession::SendUdp(std::span<const logic::SubItem> items) {
  // Descriptors are closed on this loop only: the ones read here stay the tracks' own while
  // this runs, and the group's writes need not wait for the system calls.
  struct Dest {
    int pt = -1, fd = -1;
    asio::ip::udp::endpoint to;
  } dests[2];
  {
    std::lock_guard lk(mu_);
    if (udp_) {
      dests[0] = {audio_.pt, (*udp_)[0].rtpFd, (*udp_)[0].to};
      dests[1] = {video_.pt, (*udp_)[1].rtpFd, (*udp_)[1].to};
    }
  }
  // Runs of datagrams of one payload type go out together, to the track it names.
  constexpr size_t kRun = 64;
  std::array<std::span<const uint8_t>, kRun> run;
  size_t k = 0;
  int runPt = -1;
  size_t sent = 0;
  auto send = [&] {
    for (const auto& d : dests) {
      if (d.pt != runPt || d.fd < 0) continue;
      sent += SendDatagrams(d.fd, d.to.data(), static_cast<socklen_t>(d.to.size()), std::span(run.data(), k));
      break;
    }
    k = 0;
  };
  auto add = [&](std::span<const uint8_t> p) {
    const int pt = p.size() >= 2 ? (p[1] & 0x7f) : -1;
    if (k > 0 && (pt != runPt || k == kRun)) send();
    runPt = pt;
    run[k++] = p;
  };
  for (const auto& it : items) {
    if (IsFramedRun(it.block.span())) {
      ForEachFramed(it.block.span(), add);
    } else {
      add(it.block.span());
    }
  }
  if (k > 0) send();
  if (udpBatches_++ % kDrainEvery == 0) drainUdpReads();
  stat_.AddWriteBytes(static_cast<int64_t>(sent));
  return sent;
}

void SubSession::drainUdpReads() {
  int fds[2][2] = {{-1, -1}, {-1, -1}};
  {
    std::lock_guard lk(mu_);
    if (!udp_) return;
    for (int t = 0; t < 2; ++t) fds[t][0] = (*udp_)[t].rtpFd, fds[t][1] = (*udp_)[t].rtcpFd;
  }
  for (int t = 0; t < 2; ++t) {
    for (int k = 0; k < 2; ++k) {
      if (fds[t][k] < 0) continue;
      uint8_t buf[1500];
      ssize_t r;
      for (int i = 0; i < kDrainMax && (r = ::recv(fds[t][k], buf, sizeof buf, MSG_DONTWAIT)) >= 0; ++i) {
        // The ports stay while the descriptors are open, and they are closed on this loop only.
        auto& logged = (*udp_)[t].logged[k];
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
  if (!udp_) return;
  for (auto& u : *udp_) {
    for (int* fd : {&u.rtpFd, &u.rtcpFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
}

// The parts of a picture held back are dropped: a player is never sent a part of a picture.
void SubSession::Pause() {
  std::lock_guard lk(mu_);
  Stage.store(3);
  dropHeld();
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
    dropHeld();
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
