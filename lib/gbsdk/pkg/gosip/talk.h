// A device's voice talk session: where the platform's audio goes, either a UDP socket dialled
// toward the device or the TCP connection the device opened to our listener. Lives on the
// device server's strand; every method is called there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <span>
#include <string>

#include "lib/gbsdk/pkg/gosip/server.h"

namespace gosip {

// An audio source for a talk: Read fills buf with the next chunk (over UDP one RTP packet,
// sent as one datagram) and gives its size, 0 at the end.
class AudioReader {
 public:
  virtual ~AudioReader() = default;
  virtual asio::awaitable<std::expected<size_t, Error>> Read(std::span<char> buf) = 0;
};

// "TCP/RTP/AVP" in any case: the device wants a TCP connection for its media.
bool IsTCPProtocol(std::string_view protocol);

class Talk : public std::enable_shared_from_this<Talk> {
 public:
  explicit Talk(asio::any_io_executor ex);

  std::string tag;       // the From tag of the device's INVITE
  std::string callID;    // its Call-ID, also our dialog tag
  std::string deviceID;
  std::string peerUser;  // the user of the INVITE's From (the BYE's To when no channel is named)
  bool talking = false;
  bool withClient = false;
  bool ending = false;   // a BYE of ours is under way
  Time createdAt{};
  bool tcp = false;

  // Waits while the device's TCP connection is awaited; whether a connection exists.
  asio::awaitable<bool> GetTalkConn();
  void SetWithClient() { withClient = true; }
  // One chunk toward the device; fails when the connection is gone or the write outlasts limit.
  asio::awaitable<Result> Write(std::span<const char> data, std::chrono::milliseconds limit);
  void Close();
  bool Closed() const { return closed_; }
  uint16_t LocalPort() const { return localPort_; }

  // Set-up (the device server's).
  std::expected<uint16_t, Error> Listen(uint16_t port);
  std::expected<uint16_t, Error> DialUDP(const asio::ip::udp::endpoint& to);
  // Takes the device's TCP connection (only from allowedIP) within limit; at once without listener.
  asio::awaitable<Result> tcpAccept(std::chrono::milliseconds limit, std::string allowedIP);

 private:
  asio::any_io_executor ex_;
  std::optional<asio::ip::udp::socket> udp_;
  std::optional<asio::ip::tcp::socket> tcp_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  asio::steady_timer acceptDone_;  // cancelled when the wait for the device's connection ends
  bool accepting_ = false;
  bool closed_ = false;
  uint16_t localPort_ = 0;
};

}  // namespace gosip
