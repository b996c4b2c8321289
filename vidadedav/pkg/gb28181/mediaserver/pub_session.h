// The input session of one GB28181 stream: MPEG program stream carried in RTP from a device,
// over UDP, over TCP with the device connecting (TCP passive, "TCP"), or over TCP with the
// server dialling the device (TCP active, "TCPA"). Every packet is counted, handed to the read
// hook and fed to the session's PsUnpacker.
//
// Threads: the sockets and the receive loops live on a strand of the executor given at
// construction; RunLoop/RunLoopTcpActive/RunLoopTCP hop onto it by themselves. Dispose, the
// statistics and the relay map are safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "vidadedav/pkg/base/map.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/gb28181/mediaserver/ps_unpacker.h"
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace mediaserver {

extern const Error ErrUnknownNetwork;      // "未知的连接协议"
extern const Error ErrLocalPortNotListen;  // "本地端口未监听"
extern const Error ErrConnectFailed;       // "连接失败"
// "%s 并非 TCP 主动模式" is made per call with the session's network word; it wraps this value.
extern const Error ErrNotTcpActive;

// GB28181 port range: UDP ports come from a pool over [kPortMin, kPortMax]; TCP passive tries
// kPortMin up to kPortMax - 1.
inline constexpr uint16_t kPortMin = 30000;
inline constexpr uint16_t kPortMax = 40000;
inline constexpr int kTcpActiveDialTimeoutMs = 5000;
inline constexpr int kTcpActiveDialTries = 2;
inline constexpr int kTcpActiveRetryGapMs = 10;
inline constexpr int kTcpActiveReadTimeoutMs = 30000;
inline constexpr int kTcpActiveSocketReadBuf = 1 << 20;

// Called with every packet exactly as read (over TCP without its length prefix).
using OnReadPacket = std::function<void(std::span<const uint8_t>)>;
// The raw-packet relay handed to the unpacker with every packet.
using OnReadPackets = RelayFunc;

class PubSession : public base::ISession, public std::enable_shared_from_this<PubSession> {
 public:
  PubSession(std::string streamName, boost::asio::any_io_executor ex);
  ~PubSession() override;
  PubSession(const PubSession&) = delete;
  PubSession& operator=(const PubSession&) = delete;

  // Options: set before Listen.
  PubSession& WithStreamName(std::string name);
  PubSession& WithOnAvPacket(OnAvPacketFunc onAvPacket);
  PubSession& WithWaitKeyFrame(bool wait);
  PubSession& WithHookReadPacket(OnReadPacket hook);
  PubSession& WithRelay(OnReadPackets relay);
  PubSession& WithPeerPort(int port);  // accepted and ignored
  // Over UDP only datagrams from this address are taken (port 0: any port of the host).
  // Without it the first sender's address is locked in.
  PubSession& WithExpectedPeer(std::string ip, uint16_t port = 0);
  PubSession& WithLogAppPrefix(std::string prefix);
  PubSession& WithLogStreamPrefix(std::string prefix);
  // Where the IDR pictures go (default: the process-wide snapshot cache).
  PubSession& WithSnapshotSink(PsUnpacker::SnapshotSink sink);

  int GetPort() const { return port_; }
  bool IsTCPAvtive() const;
  // Replay pacing in the unpacker; IsAlive then always answers (true, true).
  void SetTest();

  // By the network word (any case): "UDP", "TCP", "TCPA". Port 0 picks one from the range.
  // Returns the port bound (TCPA: the port given) or the error.
  std::pair<int, Error> Listen(int port, std::string network);
  // UDP and TCP passive: receives until Dispose (or a socket failure); other modes return at
  // once with no error.
  boost::asio::awaitable<Error> RunLoop();
  // TCP active: dials "host:port" from the session's port.
  boost::asio::awaitable<Error> RunLoopTcpActive(std::string remoteAddr);
  // TCP active: reads the dialled connection until it fails or is silent for 30 s.
  boost::asio::awaitable<Error> RunLoopTCP();

  // The single entry of received packets (also for callers that read packets themselves).
  void FeedPacket(std::span<const uint8_t> b);

  // Relay map: connections by key.
  void Relay(const std::string& key);
  void DeRelay(const std::string& key);
  void RangeRelay(const std::function<bool(const std::string&, const std::shared_ptr<connection::Connection>&)>& visitor);

  int GetPacketLossRate();  // 0..90 over the last 100 delivered sequence numbers
  int64_t GetDelayMs();

  // base::ISession
  std::string AppName() override;
  base::StatSession GetStat() override;
  std::pair<bool, bool> IsAlive() override;
  std::string RawQuery() override;
  std::string StreamName() override;
  std::string UniqueKey() override;
  void UpdateStat(uint32_t intervalSec) override;
  std::string Url() override;

  // Once; closes the sockets so that a blocked receive loop ends. Safe from any thread.
  Error Dispose();

  // Packets taken in / dropped because they came from another peer (for tests and figures).
  uint64_t FedPackets() const { return fedPackets_.load(std::memory_order_relaxed); }
  uint64_t ForeignPackets() const { return foreignPackets_.load(std::memory_order_relaxed); }
  const PsUnpacker& Unpacker() const { return *unpacker_; }

  struct Net;  // sockets and loop state (defined with the loops)

 private:
  std::pair<int, Error> listenUdp(int port);
  std::pair<int, Error> listenTcp(int port);
  std::pair<int, Error> resolveTCPAddr(int port);
  boost::asio::awaitable<Error> runLoopUdp();
  void takeDatagram(std::span<const uint8_t> b, const boost::asio::ip::address& ip, uint16_t port);
  void armGapTimer();
  boost::asio::awaitable<Error> runLoopTcp();
  boost::asio::awaitable<Error> runLoopTcpActiveOn(std::string remoteAddr);
  boost::asio::awaitable<Error> runLoopTCPOn();
  static boost::asio::awaitable<void> passiveReader(std::shared_ptr<PubSession> self,
                                                    std::shared_ptr<connection::Connection> conn);
  Error dispose(Error cause);
  void setRemoteAddr(std::string addr);
  std::string upperNetwork() const;
  void setLogger(vorniklog::Logger log);

  std::unique_ptr<PsUnpacker> unpacker_;
  std::string streamName_;
  OnReadPacket hookOnReadPacket_;
  std::string network_;
  std::once_flag disposeOnce_;
  std::atomic<bool> disposed_{false};
  std::unique_ptr<Net> net_;
  std::mutex statMu_;  // sessionStat_
  base::BasicSessionStat sessionStat_;
  vorniklog::Logger log_;
  int port_ = 0;
  base::Map<std::string, std::shared_ptr<connection::Connection>> relayMap_;
  OnReadPackets relay_;

  std::mutex feedMu_;  // one feeder of the unpacker at a time
  std::atomic<uint64_t> fedPackets_{0};
  std::atomic<uint64_t> foreignPackets_{0};
};

// The session for a stream name; its sockets live on a strand of ex.
std::shared_ptr<PubSession> NewPubSession(std::string streamName, boost::asio::any_io_executor ex);

// The package logger: the stream server's default logger with the prefix "gb28181Media".
vorniklog::Logger& MediaLog();

}  // namespace mediaserver
