#include "vidadedav/pkg/rtc/server.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/rtc/peer_connection.h"
#include "vidadedav/pkg/rtc/stun.h"

namespace rtc {

namespace asio = boost::asio;

// A datagram of this size or more was cut by the kernel: never one of ours.
constexpr size_t kRecvBuffer = 2048;

Server::Server(asio::any_io_executor ex, std::vector<std::string> natToIps)
    : socket_(ex), natToIps_(std::move(natToIps)), buf_(kRecvBuffer) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::NewServer(std::vector<std::string> natToIps, int udpPort, std::optional<int> tcpPort,
                                          asio::any_io_executor ex, std::chrono::milliseconds checkLimit) {
  std::shared_ptr<Server> s(new Server(ex, std::move(natToIps)));
  s->checkLimit_ = checkLimit;
  boost::system::error_code ec;
  s->socket_.open(asio::ip::udp::v4(), ec);
  if (!ec) s->socket_.bind({asio::ip::address_v4::any(), static_cast<uint16_t>(udpPort)}, ec);
  if (ec) {
    base::Log().WithPrefix("rtc").Errorf("listen udp failed, err:{}", ec.message());
    return nullptr;
  }
  s->port_ = s->socket_.local_endpoint().port();
  s->fd_ = s->socket_.native_handle();
  int sz = 4 * 1024 * 1024;
  ::setsockopt(s->fd_, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  ::setsockopt(s->fd_, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  base::Log().WithPrefix("rtc").Infof("webrtc ice udp listen. port={}", s->port_);
  if (tcpPort) {
    auto& a = s->acceptor_.emplace(ex);
    if (*tcpPort < 0 || *tcpPort > 0xFFFF) ec = asio::error::invalid_argument;
    if (!ec) a.open(asio::ip::tcp::v4(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind({asio::ip::address_v4::any(), static_cast<uint16_t>(*tcpPort)}, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      base::Log().WithPrefix("rtc").Errorf("listen tcp failed, err:{}", ec.message());
      s->socket_.close(ec);
      return nullptr;
    }
    s->tcpPort_ = a.local_endpoint().port();
    base::Log().WithPrefix("rtc").Infof("webrtc ice tcp listen. port={}", s->tcpPort_);
    asio::post(ex, [s] { s->accept(); });
  }
  asio::post(ex, [s] { s->receive(); });
  return s;
}

void Server::accept() {
  acceptor_->async_accept([self = shared_from_this()](const boost::system::error_code& ec, asio::ip::tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !self->acceptor_->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later, not in a busy loop.
      auto t = std::make_shared<asio::steady_timer>(self->acceptor_->get_executor(), std::chrono::milliseconds(100));
      t->async_wait([self, t](const boost::system::error_code&) { self->accept(); });
      return;
    }
    auto c = std::make_shared<IceTcpConn>(std::move(sock), self);
    c->Start(self->checkLimit_);
    self->accept();
  });
}

std::vector<AnswerCandidate> Server::Candidates() const {
  // With the TCP listener only TCP over IPv4 is offered, also when the UDP socket is open.
  bool tcp = acceptor_.has_value();
  uint16_t port = tcp ? tcpPort_ : port_;
  std::vector<AnswerCandidate> out;
  if (!natToIps_.empty()) {
    for (const auto& ip : natToIps_) out.push_back({ip, port, tcp});
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {{"127.0.0.1", port, tcp}};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    out.push_back({a.to_string(), port, tcp});
  }
  freeifaddrs(list);
  return out;
}

void Server::RegisterUfrag(const std::string& ufrag, std::weak_ptr<PeerConnection> pc) {
  std::lock_guard lk(mu_);
  byUfrag_[ufrag] = std::move(pc);
}

std::shared_ptr<PeerConnection> Server::ByUfrag(std::string_view ufrag) {
  std::lock_guard lk(mu_);
  auto it = byUfrag_.find(std::string(ufrag));
  return it == byUfrag_.end() ? nullptr : it->second.lock();
}

void Server::Bind(const IcePath& from, std::weak_ptr<PeerConnection> pc) {
  if (from.tcp) return from.tcp->Bind(std::move(pc));
  std::lock_guard lk(mu_);
  byAddr_[from.addr] = std::move(pc);
}

void Server::Unregister(const std::string& ufrag, const std::vector<IcePath>& bound) {
  {
    std::lock_guard lk(mu_);
    byUfrag_.erase(ufrag);
    for (const auto& e : bound)
      if (!e.tcp) byAddr_.erase(e.addr);
  }
  for (const auto& e : bound)
    if (e.tcp) e.tcp->Close();
}

size_t Server::PeerCount() {
  std::lock_guard lk(mu_);
  return byUfrag_.size();
}

void Server::SendTo(std::span<const uint8_t> data, const IcePath& path) {
  if (path.tcp) return path.tcp->Send(data);
  if (fd_ < 0) return;
  const Endpoint& to = path.addr;
  // Non-blocking: a full send buffer drops the datagram, as the network would.
  ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
}

void Server::SendBatch(std::span<const std::span<const uint8_t>> data, const IcePath& path) {
  if (path.tcp) return path.tcp->Send(data);
  if (fd_ < 0) return;
  const Endpoint& to = path.addr;
  constexpr size_t kMax = 64;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  while (!data.empty()) {
    size_t n = std::min(kMax, data.size());
    for (size_t i = 0; i < n; i++) {
      iov[i] = {const_cast<uint8_t*>(data[i].data()), data[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // As SendTo: what the send buffer cannot take is dropped.
    ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    data = data.subspan(n);
  }
}

void Server::Close() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
    if (self->acceptor_) self->acceptor_->close(ec);
  });
}

void Server::receive() {
  socket_.async_receive_from(asio::buffer(buf_), from_,
                             [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                               if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
                               if (!ec && n < kRecvBuffer) self->dispatch(n);
                               self->receive();
                             });
}

void Server::dispatch(size_t n) {
  std::span<const uint8_t> d(buf_.data(), n);
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    if (LooksLikeStun(d)) {
      auto m = ParseStun(d);
      if (!m) return;
      auto it = byUfrag_.find(std::string(LocalUfragOf(*m)));
      if (it != byUfrag_.end()) pc = it->second.lock();
    } else {
      auto it = byAddr_.find(from_);
      if (it != byAddr_.end()) pc = it->second.lock();
    }
  }
  if (pc) pc->Deliver(std::vector<uint8_t>(d.begin(), d.end()), IcePath{from_, nullptr});
}

}  // namespace rtc
