// The WebRTC gateway's shared ICE socket: one UDP port for every peer connection. STUN checks
// reach their peer by the ufrag in USERNAME; every other datagram only from an address that
// passed a check of that peer, so nobody else can feed a session media or DTLS records.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/rtc/sdp_offer.h"

namespace rtc {

class PeerConnection;

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // Opens the UDP socket on 0.0.0.0:udpPort (0 picks a free port); none on failure.
  static std::shared_ptr<Server> NewServer(std::vector<std::string> natToIps, int udpPort,
                                           boost::asio::any_io_executor ex);
  ~Server();

  uint16_t UdpPort() const { return port_; }
  // Host candidates: the NAT 1:1 addresses when configured, else this host's IPv4 addresses.
  std::vector<AnswerCandidate> Candidates() const;

  void RegisterUfrag(const std::string& ufrag, std::weak_ptr<PeerConnection> pc);
  // The address passed a check of pc: its datagrams go to pc from now on.
  void Bind(const Endpoint& from, std::weak_ptr<PeerConnection> pc);
  void Unregister(const std::string& ufrag, const std::vector<Endpoint>& bound);
  // Sends at once from any thread (the kernel keeps datagrams whole).
  void SendTo(std::span<const uint8_t> data, const Endpoint& to);
  // Several datagrams to one peer in one system call (the packets of one frame).
  void SendBatch(std::span<const std::span<const uint8_t>> data, const Endpoint& to);
  void Close();

  size_t PeerCount();

 private:
  Server(boost::asio::any_io_executor ex, std::vector<std::string> natToIps);
  void receive();
  void dispatch(size_t n);

  boost::asio::ip::udp::socket socket_;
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
