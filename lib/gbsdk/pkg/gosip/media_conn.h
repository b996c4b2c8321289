// The media connection of a record download: the device's RTP arrives here over UDP, or over
// TCP with the RFC 4571 two-byte framing (we listen, or we dial the device). Lives on the
// device server's strand; the caller owns it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace gosip {

struct MediaReadError {
  enum Kind { kTimeout, kEnd, kCanceled, kOther };
  Kind kind = kOther;
  std::string text;
};

class MediaConn {
 public:
  explicit MediaConn(boost::asio::ip::udp::socket s) : udp_(std::move(s)) {}
  explicit MediaConn(boost::asio::ip::tcp::socket s) : tcp_(std::move(s)) {}

  bool IsUDP() const { return udp_.has_value(); }
  uint16_t LocalPort() const;
  // One RTP packet: a datagram, or one framed packet of the byte stream; kTimeout when nothing
  // came within limit, kEnd when the device closed the stream, kCanceled after Cancel.
  boost::asio::awaitable<std::expected<std::vector<uint8_t>, MediaReadError>> ReadPacket(
      std::chrono::milliseconds limit);
  // Ends a pending read (call on the connection's executor).
  void Cancel();
  void Close();

 private:
  std::optional<boost::asio::ip::udp::socket> udp_;
  std::optional<boost::asio::ip::tcp::socket> tcp_;
  bool canceled_ = false;
  std::vector<uint8_t> datagram_;  // room for the largest datagram, reused
};

}  // namespace gosip
