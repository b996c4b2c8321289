// UDP building blocks: a pool that hands out free local ports (singly or as consecutive
// pairs) from a range, and a UDP socket wrapper with a read loop and sending to a fixed or
// learnt peer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace vorniknet {

namespace asio = boost::asio;
using asio::ip::udp;

extern const vornikerrors::Error ErrVorniknet;  // "vorniknet: fxxk"
inline constexpr int kUdpRecvBufSize = 262144;

// Binds a UDP socket to the port on all interfaces.
std::pair<udp::socket, vornikerrors::Error> ListenUdpPort(const asio::any_io_executor& ex, uint16_t port);

class AvailUdpConnPool {
 public:
  AvailUdpConnPool(uint16_t minPort, uint16_t maxPort) : minPort_(minPort), maxPort_(maxPort), lastPort_(minPort) {}

  struct One {
    std::optional<udp::socket> conn;
    uint16_t port = 0;
    vornikerrors::Error err;
  };
  struct Two {
    std::optional<udp::socket> conn;
    uint16_t port = 0;
    std::optional<udp::socket> conn2;
    uint16_t port2 = 0;
    vornikerrors::Error err;
  };
  One Acquire(const asio::any_io_executor& ex);
  Two Acquire2(const asio::any_io_executor& ex);
  uint16_t LastPort() {
    std::lock_guard lk(mu_);
    return lastPort_;
  }

 private:
  uint16_t minPort_, maxPort_;
  std::mutex mu_;
  uint16_t lastPort_;
};

struct UdpConnectionOption {
  std::optional<udp::socket> Conn;
  std::string LAddr;  // host:port; empty host all interfaces; empty text an ephemeral port
  std::string RAddr;  // host:port; when set Write always sends there
  int64_t MaxReadPacketSize = 1500;
  bool AllocEachRead = true;
};
using ModUdpConnectionOption = std::function<void(UdpConnectionOption&)>;

// (datagram, sender, read error) -> false stops the loop.
using OnReadUdpPacket = std::function<bool(std::span<const uint8_t>, const udp::endpoint&, const vornikerrors::Error&)>;

class UdpConnection {
 public:
  // Resolution and listen errors are returned; nothing is opened then.
  static std::pair<std::unique_ptr<UdpConnection>, vornikerrors::Error> New(
      const asio::any_io_executor& ex, std::initializer_list<ModUdpConnectionOption> opts = {});

  asio::awaitable<vornikerrors::Error> RunLoop(OnReadUdpPacket cb);
  struct Datagram {
    std::vector<uint8_t> data;
    udp::endpoint from;
    vornikerrors::Error err;
  };
  asio::awaitable<Datagram> ReadWithTimeout(int64_t ms);
  // Safe from any thread while the read loop runs.
  vornikerrors::Error Write(std::span<const uint8_t> b);
  vornikerrors::Error Write2Addr(std::span<const uint8_t> b, const udp::endpoint& to);
  vornikerrors::Error SetReadBuffer(int bytes);
  vornikerrors::Error SetWriteBuffer(int bytes);
  vornikerrors::Error Dispose();
  udp::endpoint LocalAddr() const;
  // The socket's descriptor, or -1 once it is closed. Only meaningful on the thread that
  // closes it: elsewhere the number may already belong to another socket.
  int NativeHandle();

 private:
  UdpConnection() = default;
  UdpConnectionOption option_;
  std::optional<udp::endpoint> raddrFromOption_;
  std::mutex mu_;  // guards raddrFromRead_
  std::optional<udp::endpoint> raddrFromRead_;
};

}  // namespace vorniknet
