// SRT publish and play on one UDP listening address: the stream id names the stream and the
// role, the listener admits by it and applies the passphrase. One epoll thread moves the
// bytes of every connection; each session runs its work on an executor of its own.
#pragma once

#include <srt/srt.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/logic/group_sessions.h"
#include "vidadedav/pkg/mpegts/ts_demuxer.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"
#include "vidadedav/pkg/srt/input_queue.h"
#include "vidadedav/pkg/srt/srt_loop.h"
#include "vidadedav/pkg/srt/stream_id.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace srt {

using vornikerrors::Error;

struct SrtOption {
  int Latency = 300;
  int RecvLatency = 0;
  int PeerLatency = 300;
  bool TlpktDrop = false;
  bool TsbpdMode = false;
  int RecvBuf = 0;
  int SendBuf = 0;
  int MaxSendPacketSize = 0;
  int PBKeylen = 0;
};

class PubSession;
class SubSession;

class IServerObserver {
 public:
  virtual ~IServerObserver() = default;
  virtual void OnDelSrtPubSession(const std::shared_ptr<PubSession>& s) = 0;
  virtual void OnDelSrtSubSession(const std::shared_ptr<SubSession>& s) = 0;
  virtual Error OnNewSrtPubSession(const std::shared_ptr<PubSession>& s) = 0;
  virtual void OnNewSrtSubSession(const std::shared_ptr<SubSession>& s) = 0;
};

struct ServerOption {
  // An executor for each new session.
  std::function<Post()> SessionPoster;
  // Unencrypted connections are refused.
  bool RequireEncrypt = false;
};

// Common to both session kinds: the connection, its URL and statistics, dispose once.
class ConnSession {
 public:
  const std::string& Key() const { return stat_.UniqueKey(); }
  bool Encrypted() const { return encrypt_; }

 protected:
  ConnSession(std::shared_ptr<Loop> loop, SRTSOCKET sock, bool encrypt, base::UrlContext urlCtx, base::SessionType type,
              std::string remoteAddr, Post post);
  void closeConn();
  std::shared_ptr<Loop> loop_;
  SRTSOCKET sock_;
  bool encrypt_;
  base::UrlContext urlCtx_;
  base::BasicSessionStat stat_;
  vorniklog::Logger log_;
  Post post_;
  std::once_flag disposeOnce_;
  std::atomic<bool> disposed_{false};
  std::atomic<bool> announced_{false};
  bool ended_ = false;  // on the session's executor
  friend class Server;
};

// The session methods both kinds answer alike, on top of the group's interface of the kind.
template <class Iface>
class ConnSessionOf : public Iface, public ConnSession {
 public:
  std::string Url() override { return urlCtx_.Url; }
  std::string AppName() override { return "live"; }
  std::string StreamName() override { return urlCtx_.PathWithoutLastItem; }
  // "vaz_secret=..." when the stream id carried a secret (what stream authentication reads).
  std::string RawQuery() override { return urlCtx_.RawQuery; }
  std::string UniqueKey() override { return stat_.UniqueKey(); }
  base::StatSession GetStat() override { return stat_.GetStat(); }
  void UpdateStat(uint32_t intervalSec) override { stat_.UpdateStat(intervalSec); }
  std::pair<bool, bool> IsAlive() override { return stat_.IsAlive(); }
 protected:
  using ConnSession::ConnSession;
};

class PubSession final : public ConnSessionOf<logic::ISrtPubSession>, public std::enable_shared_from_this<PubSession> {
 public:
  PubSession(std::shared_ptr<Loop> loop, SRTSOCKET sock, bool encrypt, base::UrlContext urlCtx, std::string remoteAddr, Post post);
  ~PubSession() override;

  void SetObserver(logic::IAvPacketObserver* observer) override { observer_ = observer; }
  void SetLogAppAndStream(const std::string& app, const std::string& stream) override;
  vorniklog::Logger& Logger() { return log_; }
  Error Dispose() override;

  // Bytes dropped because the session's executor fell too far behind.
  uint64_t DroppedBytes() const { return input_.DroppedBytes(); }

 private:
  friend class Server;
  void start(IServerObserver* obs);
  void onReadable(int events);
  void onData(const std::vector<uint8_t>& data);
  void end(const std::string& why);

  IServerObserver* serverObs_ = nullptr;
  logic::IAvPacketObserver* observer_ = nullptr;
  mpegts::Demuxer demuxer_;
  InputQueue input_;
};

class SubSession final : public ConnSessionOf<logic::ISrtSubSession>,
                         public std::enable_shared_from_this<SubSession>,
                         public remux::IRtmp2MpegtsRemuxerObserver {
 public:
  static constexpr size_t kMaxChunks = 5120;
  SubSession(std::shared_ptr<Loop> loop, SRTSOCKET sock, bool encrypt, int maxSendPacketSize, base::UrlContext urlCtx,
             std::string remoteAddr, Post post);
  ~SubSession() override;

  // On the group's task; never blocks: what the transport cannot take now waits in a bounded
  // queue, and a full queue drops whole units (counted).
  void Feed(const base::RtmpMsg& msg) override;
  Error Dispose() override;
  void SetLogAppAndStream(const std::string& app, const std::string& stream) override;
  vorniklog::Logger& Logger() { return log_; }

  uint64_t DroppedUnits() const { return droppedUnits_.load(); }

 private:
  friend class Server;
  void start(IServerObserver* obs);
  void onEvents(int events);
  void OnPatPmt(std::vector<uint8_t> b) override;
  void OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) override;
  void push(std::vector<uint8_t> chunk);
  // Under mu_: sends what the transport takes; false on a broken connection.
  bool flushLocked();
  void end(const std::string& why);

  IServerObserver* serverObs_ = nullptr;
  std::mutex mu_;
  std::unique_ptr<remux::Rtmp2MpegtsRemuxer> remuxer_;
  std::vector<std::vector<uint8_t>> chunks_;  // waiting for the transport, front first
  size_t head_ = 0;                           // chunks_ before head_ are sent
  size_t offset_ = 0;                         // bytes of chunks_[head_] already sent
  bool wantOut_ = false;
  size_t maxSendBytes_;
  std::atomic<uint64_t> droppedUnits_{0};
};

class Server {
 public:
  Server(std::string addr, IServerObserver* observer, SrtOption opt, std::string passphrase, ServerOption so);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Error Listen();
  // Accepting runs on the SRT loop from Listen on; kept for the manager's start order.
  void RunLoop() {}
  void Dispose();
  // host:port as bound (the port chosen when the address gave 0).
  std::string ListenAddr() const { return boundAddr_; }

 private:
  static int listenCallback(void* opaq, SRTSOCKET ns, int hsversion, const struct sockaddr* peer, const char* sid);
  void onAccept();
  void accepted(SRTSOCKET ns, const std::string& remote);

  std::string addr_;
  IServerObserver* observer_;
  SrtOption opt_;
  std::string passphrase_;
  ServerOption so_;
  SRTSOCKET ln_ = SRT_INVALID_SOCK;
  std::string boundAddr_;
  std::shared_ptr<Loop> loop_;  // shared with the sessions, which may outlive the server
};

}  // namespace srt
