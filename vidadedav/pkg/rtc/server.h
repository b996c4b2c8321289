// The WebRTC gateway's shared ICE sockets: one UDP port and, when configured, one TCP listener
// (passive candidates, RFC 6544) for every peer connection. STUN checks reach their peer by
// the ufrag in USERNAME; every other datagram only from an address (or TCP connection) that
// passed a check of that peer, so nobody else can feed a session media or DTLS records.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <optional>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/rtc/ice_tcp.h"
#include "vidadedav/pkg/rtc/sdp_offer.h"

namespace rtc {

class PeerConnection;

// Where a peer's datagram came from and where answers go: an address on the UDP socket, or
// one TCP connection (addr then its remote address).
struct IcePath {
  boost::asio::ip::udp::endpoint addr;
  std::shared_ptr<IceTcpConn> tcp;
  bool operator==(const IcePath& o) const { return addr == o.addr && tcp == o.tcp; }
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // Opens the UDP socket on 0.0.0.0:udpPort (0 picks a free port) and, with tcpPort, the TCP
  // listener on 0.0.0.0:*tcpPort (0 picks a free port); none on failure. A TCP connection
  // that passes no check within checkLimit is closed.
  static std::shared_ptr<Server> NewServer(std::vector<std::string> natToIps, int udpPort,
                                           std::optional<int> tcpPort, boost::asio::any_io_executor ex,
                                           std::chrono::milliseconds checkLimit = std::chrono::seconds(10));
  ~Server();

  uint16_t UdpPort() const { return port_; }
  uint16_t TcpPort() const { return tcpPort_; }
  // Host candidates: the NAT 1:1 addresses when configured, else this host's IPv4 addresses;
  // with the TCP listener only passive TCP ones, else UDP ones.
  std::vector<AnswerCandidate> Candidates() const;

  void RegisterUfrag(const std::string& ufrag, std::weak_ptr<PeerConnection> pc);
  std::shared_ptr<PeerConnection> ByUfrag(std::string_view ufrag);
  // The path passed a check of pc: its datagrams go to pc from now on.
  void Bind(const IcePath& from, std::weak_ptr<PeerConnection> pc);
  // pc ended: its ufrag and addresses are forgotten, its TCP connections closed.
  void Unregister(const std::string& ufrag, const std::vector<IcePath>& bound);
  // Sends at once from any thread (the kernel keeps datagrams whole; TCP frames them).
  void SendTo(std::span<const uint8_t> data, const IcePath& to);
  // Several datagrams to one peer in one system call (the packets of one frame).
  void SendBatch(std::span<const std::span<const uint8_t>> data, const IcePath& to);
  void Close();

  size_t PeerCount();
  // TCP connections not yet closed.
  size_t TcpConnCount() const { return tcpConns_.load(); }

 private:
  friend class IceTcpConn;
  Server(boost::asio::any_io_executor ex, std::vector<std::string> natToIps);
  void receive();
  void dispatch(size_t n);
  void accept();

  boost::asio::ip::udp::socket socket_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  uint16_t tcpPort_ = 0;
  std::chrono::milliseconds checkLimit_{10000};
  std::atomic<size_t> tcpConns_{0};
  std::vector<std::string> natToIps_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::vector<uint8_t> buf_;
  Endpoint from_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<PeerConnection>> byUfrag_;
  std::map<Endpoint, std::weak_ptr<PeerConnection>> byAddr_;
};

}  // namespace rtc
