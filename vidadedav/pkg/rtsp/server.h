// The RTSP server: players DESCRIBE, SETUP and PLAY a stream; encoders ANNOUNCE, SETUP and
// RECORD one, over interleaved TCP or UDP, on plain TCP or TLS. One command session per
// connection, a coroutine on one of the process's event loops; the stream decisions are asked
// of the observer (the stream server manager).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/logic/group_sessions.h"
#include "vidadedav/pkg/rtsp/auth.h"
#include "vidadedav/pkg/rtsp/in_session.h"
#include "vidadedav/pkg/rtsp/log.h"
#include "vidadedav/pkg/rtsp/rtp_out.h"
#include "vidadedav/pkg/rtsp/stream_reader.h"
#include "vidadedav/pkg/rtsp/transport.h"
#include "vidadedav/utils/connection/connection.h"

namespace logic {
class SubWriter;
struct SubItem;
}

namespace rtsp {

class ServerCommandSession;

// An encoder pushing a stream; the stream group adopts it as its input.
class PubSession final : public logic::IRtspPubSession, public std::enable_shared_from_this<PubSession> {
 public:
  PubSession(std::shared_ptr<ServerCommandSession> cmd, base::UrlContext url);
  ~PubSession() override;

  BaseInSession& In() { return *in_; }
  void SetObserver(logic::IRtspInObserver* observer) override { in_->SetObserver(observer); }
  void SetLogAppAndStream(const std::string& app, const std::string& stream) override;
  vornikerrors::Error Dispose() override;

  std::string AppName() override { return url_.PathWithoutLastItem; }
  std::string StreamName() override { return url_.LastItemOfPath; }
  std::string RawQuery() override { return url_.RawQuery; }
  std::string Url() override { return url_.RawUrlWithoutUserInfo; }
  std::string UniqueKey() override { return in_->UniqueKey(); }
  base::StatSession GetStat() override { return in_->GetStat(); }
  std::pair<bool, bool> IsAlive() override { return in_->IsAlive(); }
  void UpdateStat(uint32_t intervalSec) override { in_->UpdateStat(intervalSec); }

 private:
  std::weak_ptr<ServerCommandSession> cmd_;
  base::UrlContext url_;
  std::shared_ptr<BaseInSession> in_;
};

// A player. The group writes RTP packets from its own task; they queue, with the RTSP
// answers, in the one writer of the player's connection (interleaved frames and UDP datagrams
// alike) and leave from the player's loop.
class SubSession final : public logic::IRtspSubSession, public std::enable_shared_from_this<SubSession> {
 public:
  SubSession(std::shared_ptr<ServerCommandSession> cmd, const base::UrlContext& url);
  ~SubSession() override;

  void FeedSdp(const sdp::LogicContext& sdpCtx) override;
  void InitWithSdp(const sdp::LogicContext& sdpCtx);
  void WriteRtpPacket(const rtprtcp::RtpPacket& pkt) override;
  // PAUSE of a playing session: nothing more is queued for it until Resume (its PLAY), which
  // starts again at a key frame.
  void Pause();
  void Resume();
  vornikerrors::Error Dispose() override;
  void SetLogAppAndStream(const std::string& app, const std::string& stream) override;
  // Where a player's RTP datagrams go: the player's address in the RTP socket's family.
  struct UdpDest {
    boost::asio::ip::udp::endpoint to;
  };
  // The two local sockets of a track over UDP (on the player's loop); the session owns them
  // from here on, also on failure.
  Error SetupWithConn(const std::string& uri, boost::asio::ip::udp::socket rtp, boost::asio::ip::udp::socket rtcp,
                      UdpDest dest);
  Error SetupWithChannel(const std::string& uri, int rtpChannel, int rtcpChannel);
  void HandleInterleavedPacket(std::span<const uint8_t> packet, int channel);
  // By the connection's writer, on the player's loop: the queued datagrams, each to the track
  // its payload type names. Answers the bytes sent.
  size_t SendUdp(std::span<const logic::SubItem> items);

  std::string AppName() override { return names_.substr(0, at_[0]); }
  std::string StreamName() override { return names_.substr(at_[0], at_[1] - at_[0]); }
  std::string RawQuery() override { return names_.substr(at_[1], at_[2] - at_[1]); }
  std::string Url() override { return names_.substr(at_[2]); }
  std::string UniqueKey() override { return stat_.UniqueKey(); }
  base::StatSession GetStat() override;
  std::pair<bool, bool> IsAlive() override { return stat_.IsAlive(); }
  void UpdateStat(uint32_t intervalSec) override { stat_.UpdateStat(intervalSec); }
  void AddWriteBytes(int64_t n) { stat_.AddWriteBytes(n); }

 private:
  struct Track {
    int pt = -1;
    int rtpChannel = -1, rtcpChannel = -1;
    std::string control;
  };
  // A track over UDP: the local RTP and RTCP sockets (plain descriptors, opened and closed on
  // the player's loop) and the player's RTP port. Made by the first SETUP over UDP.
  struct UdpPorts {
    int rtpFd = -1, rtcpFd = -1;
    boost::asio::ip::udp::endpoint to;
    uint8_t logged[2] = {0, 0};  // datagrams from the player logged so far (RTP, RTCP)
  };
  // The video picture held so far: its first n packets of a run shared with the stream's
  // other players (interleaved frames, or datagrams framed the same way over UDP).
  struct Held {
    std::shared_ptr<PictureForm> run;
    uint32_t n = 0;
    bool udp = false;
  };
  Track* trackOfUri(const std::string& uri);
  Track* trackOfPt(int pt);
  UdpPorts* udpOf(const Track* t) { return udp_ ? &(*udp_)[t == &video_ ? 1 : 0] : nullptr; }
  int rtpFdOf(const Track* t) {
    auto* u = udpOf(t);
    return u ? u->rtpFd : -1;
  }
  // What the player sent to our UDP ports is read and dropped (its RTCP is not interpreted),
  // so that it does not pile up in the kernel.
  void drainUdpReads();
  void closeUdp();
  void hold(const base::SharedBytes& raw, int channel, bool udp, logic::SubWriter* w);
  // Hands what is held so far to the connection's writer.
  void flushHeld(logic::SubWriter* w);
  void flushRun(logic::SubWriter* w);
  void dropHeld();
  vorniklog::Logger logger() const;

  std::weak_ptr<ServerCommandSession> cmd_;
  // The app, the stream, the query and the url, back to back; at_ are where the last three begin.
  std::string names_;
  uint32_t at_[3] = {0, 0, 0};
  base::BasicSessionStat stat_;
  std::mutex mu_;  // guards the tracks against the group's writes
  Track audio_, video_;
  std::unique_ptr<std::array<UdpPorts, 2>> udp_;  // audio, video
  Held held_;
  // RTSP over WebSocket: every frame leaves in a WebSocket frame of its own, so the picture's
  // frames are held one by one.
  std::unique_ptr<std::vector<connection::Block>> wsHeld_;
  const bool ws_;
  uint32_t udpBatches_ = 0;  // on the player's loop
  // The group's app and stream prefixes of the log lines; kept apart only where they differ
  // from the address's (the logger is made when a line is written).
  struct LogPrefix {
    std::string app, stream;
  };
  std::unique_ptr<LogPrefix> logPrefix_;
  bool logAppStream_ = false;
  std::atomic<bool> disposed_{false};
};

// Implemented by the stream server manager.
class IServerObserver {
 public:
  virtual ~IServerObserver() = default;
  virtual Error OnNewRtspPubSession(const std::shared_ptr<PubSession>& session) = 0;
  virtual void OnDelRtspPubSession(const std::shared_ptr<PubSession>& session) = 0;
  // (accepted, SDP text; empty while the stream's SDP is not known)
  virtual std::pair<bool, std::string> OnNewRtspSubSessionDescribe(const std::shared_ptr<SubSession>& session) = 0;
  virtual Error OnNewRtspSubSessionPlay(const std::shared_ptr<SubSession>& session) = 0;
  virtual void OnDelRtspSubSession(const std::shared_ptr<SubSession>& session) = 0;
};

// How long a connection may take for its requests before it has a publish or play session
// (and for any one request to arrive whole, from its first byte).
inline constexpr int64_t kCommandTimeoutMs = 10000;
// Connections at once from one peer address, unless the configuration says otherwise. It keeps
// one peer from taking every descriptor of the server; sized for a video wall or a proxy that
// plays hundreds of streams from one address (as the HTTP players' limit lets them).
inline constexpr int64_t kMaxConnsPerAddr = 1024;

// The address part of "ip:port" or "[ip]:port", IPv4-mapped IPv6 written as IPv4: the key under
// which one peer's connections and failed answers are counted.
std::string PeerAddrKey(const std::string& remoteAddr);

// What guards a listener against its unauthenticated peers.
struct CommandSessionGuard {
  std::shared_ptr<AuthThrottle> Throttle;  // empty: failures are not counted
  int64_t CommandTimeoutMs = kCommandTimeoutMs;
};

// One connection: the request loop, the answers and the interleaved media both ways.
class ServerCommandSession : public std::enable_shared_from_this<ServerCommandSession> {
 public:
  // auth: shared by the listener's connections (none: no authentication).
  ServerCommandSession(IServerObserver* observer, std::shared_ptr<connection::Connection> conn, bool isWebSocket,
                       std::shared_ptr<const ServerAuthConfig> auth, CommandSessionGuard guard = {});
  ~ServerCommandSession();

  // The request loop. True when it stopped for now because the connection only waits for a
  // player's next request (its media goes out by the writer): Park then wakes the caller
  // to run it again. False when the connection is done.
  boost::asio::awaitable<bool> RunLoop();
  // Only where AllowPark was given (plain TCP): waits for the next bytes with no coroutine and
  // no buffer, then calls wake with the session on the connection's loop.
  using WakeFn = void (*)(std::shared_ptr<ServerCommandSession>);
  void Park(WakeFn wake);
  void AllowPark() { parkable_ = true; }
  // What the listener keeps with the connection while the session lives (its place among the
  // peer's connections), so that a parked session's wait holds nothing else.
  void Keep(std::shared_ptr<void> k) { kept_ = std::move(k); }
  const std::shared_ptr<void>& Kept() const { return kept_; }
  // Closes the connection; the loop then ends and its clean-up runs. Safe from any thread.
  void Dispose();

  // The pending DESCRIBE answer; written once, by whoever moves the stage from 0 to 1.
  void FeedSdp(const sdp::LogicContext& sdpCtx);
  // Queued for the connection's own writer: safe from any thread, never waits.
  Error WriteInterleavedPacket(std::span<const uint8_t> packet, int channel);
  bool IsWebSocket() const { return isWebSocket_; }
  std::shared_ptr<logic::SubWriter> Writer() { return writer_; }

  std::string RemoteAddr() const { return conn_->RemoteAddr(); }
  const std::string& UniqueKey() const { return uniqueKey_; }
  boost::asio::any_io_executor Executor() const { return conn_->GetExecutor(); }
  std::shared_ptr<PubSession> Pub() const { return pub_; }
  std::shared_ptr<SubSession> Sub() const { return sub_; }
  void WithLog(vorniklog::Logger log) { log_ = std::make_unique<vorniklog::Logger>(std::move(log)); }

  // Where the connection's writer stops before it closes (server_session.cc).
  struct Drain;

 private:
  struct Item;
  void startWriter();
  boost::asio::awaitable<bool> requestLoop();
  boost::asio::awaitable<Error> readItem(Item& out);
  boost::asio::awaitable<Error> handle(const Message& req, bool& done);
  boost::asio::awaitable<Error> answer(std::string text);
  // The check of DESCRIBE and ANNOUNCE; challenged true when a 401 went out instead.
  boost::asio::awaitable<Error> authorize(const Message& req, bool& challenged);
  boost::asio::awaitable<Error> handleSetup(const Message& req);
  // A refusal: the status its answer carries (a constant: it is kept by reference), then the
  // error that ends the connection.
  Error refuse(std::string_view status, Error err);
  // Waits until everything queued before (the last answer too) has been written.
  boost::asio::awaitable<void> drainWrites();

  IServerObserver* observer_;
  std::shared_ptr<connection::Connection> conn_;
  std::shared_ptr<void> kept_;
  std::shared_ptr<logic::SubWriter> writer_;
  bool isWebSocket_;
  bool parkable_ = false;
  std::shared_ptr<const ServerAuthConfig> authConf_;
  CommandSessionGuard guard_;
  // The state of this connection's authentication, from its first Authorization header or
  // challenge until it succeeded.
  std::unique_ptr<Auth> auth_;
  Auth& authState() {
    if (!auth_) auth_ = std::make_unique<Auth>();
    return *auth_;
  }
  std::string uniqueKey_;
  std::shared_ptr<PubSession> pub_;
  std::shared_ptr<SubSession> sub_;
  std::string describeSeq_;
  std::string describeBase_;
  uint64_t sessionId_ = 0;    // the Session header of this connection's answers, from its first SETUP (0: none)
  std::string sessionText() const { return sessionId_ ? SessionIdText(sessionId_) : std::string(); }
  std::string_view refuseStatus_;  // the status of the answer to the request that failed
  std::shared_ptr<Drain> drain_;
  StreamReader reader_;
  // The publisher's logger once it has one; the package logger until then.
  std::unique_ptr<vorniklog::Logger> log_;
  vorniklog::Logger& log() const { return log_ ? *log_ : Log(); }
};

struct ServerOption {
  // The event loop of each accepted connection (round robin over the pool); empty: the
  // server's own executor.
  std::function<boost::asio::any_io_executor()> SessionExecutor;
  ServerAuthConfig Auth;
  // Plain RTSP inside WebSocket frames after an HTTP upgrade.
  bool WebSocket = false;
  // Shared by the listeners of one stream server; empty: the server makes its own.
  std::shared_ptr<AuthThrottle> Throttle;
  int64_t CommandTimeoutMs = kCommandTimeoutMs;
  // 0 or less: kMaxConnsPerAddr.
  int64_t MaxConnsPerAddr = kMaxConnsPerAddr;
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, std::string addr, IServerObserver* observer, ServerOption opt = {});
  ~Server();
  Error Listen();
  Error ListenWithTLS(const std::string& certFile, const std::string& keyFile);
  boost::asio::awaitable<Error> RunLoop();
  void Dispose();
  // "ip:port", the real port when the address asked for port 0.
  std::string ListenAddr() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtsp
