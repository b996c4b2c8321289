// One accepted ICE-TCP connection of the gateway's shared listener (a passive candidate):
// RFC 4571 frames in and out. STUN frames find their peer connection by ufrag like UDP
// datagrams; any other frame only reaches the peer connection that a check on this very
// connection passed, and before that it ends the connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vidadedav/pkg/rtc/ice_lite.h"

namespace rtc {

class Server;
class PeerConnection;

class IceTcpConn : public std::enable_shared_from_this<IceTcpConn> {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  // Bytes waiting for a slow reader; a datagram that would pass it is dropped whole.
  static constexpr size_t kMaxQueued = 256 * 1024;

  IceTcpConn(boost::asio::ip::tcp::socket s, std::weak_ptr<Server> server);
  ~IceTcpConn();

  // Reads from now on; a connection that no check passed within limit is closed.
  void Start(std::chrono::milliseconds limit);
  // Any thread: the datagrams go out framed and in order, each whole or not at all.
  void Send(std::span<const std::span<const uint8_t>> datagrams);
  void Send(std::span<const uint8_t> datagram) { Send({&datagram, 1}); }
  // A check of pc passed on this connection: its other frames go to pc.
  void Bind(std::weak_ptr<PeerConnection> pc);
  // Any thread; idempotent. The bound peer connection is not told (it asked for it).
  void Close();
  // The peer's address, as a check's XOR-MAPPED-ADDRESS shows it.
  const Endpoint& Remote() const { return remote_; }

 private:
  void read();
  void onFrame(std::span<const uint8_t> f);
  void waitWritable();
  void flushLocked();
  // On the connection's loop: closes the socket and tells the bound peer when told is set.
  void closeNow(bool tell);

  boost::asio::ip::tcp::socket socket_;
  std::weak_ptr<Server> server_;
  Endpoint remote_;
  int fd_ = -1;
  TcpFramer framer_;
  boost::asio::steady_timer deadline_;
  std::mutex mu_;  // the fields below: senders are on other loops
  std::vector<uint8_t> out_;
  size_t outOff_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
  std::weak_ptr<PeerConnection> pc_;
};

}  // namespace rtc
