#include "lib/gbsdk/pkg/gosip/s/server.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <set>

#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "lib/gbsdk/pkg/util/genneral.h"
#include "lib/pkg/logger/slog.h"

namespace sip {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr size_t kUdpBuffer = 65507;  // the largest UDP payload over IPv4
constexpr int kUdpBatch = 65;          // datagrams read at a wake-up before the loop's other work

NetAddr ToNet(const asio::ip::address& a, uint16_t port) {
  auto ip = a.is_v6() && a.to_v6().is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()) : a;
  return {ip.to_string(), port};
}

std::expected<asio::ip::address, std::string> ParseIp(const std::string& ip) {
  if (ip.empty()) return asio::ip::address_v4::any();
  boost::system::error_code ec;
  auto a = asio::ip::make_address(ip, ec);
  if (ec) return std::unexpected("invalid address " + ip);
  return a;
}

// "ip:port", ":port" or "[v6]:port".
std::expected<std::pair<asio::ip::address, uint16_t>, std::string> SplitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::unexpected("missing port in address " + addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  try {
    size_t used = 0;
    port = std::stoul(addr.substr(colon + 1), &used);
    if (used != addr.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
  } catch (...) {
    return std::unexpected("invalid port in address " + addr);
  }
  auto ip = ParseIp(host);
  if (!ip) return std::unexpected(ip.error());
  return std::pair{*ip, static_cast<uint16_t>(port)};
}

// A smaller buffer still works: failures only leave the kernel's size.
void SetReceiveBuffer(udp::socket& sock, int want, const slog::Logger& log) {
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::receive_buffer_size(want), ec);
  asio::socket_base::receive_buffer_size got;
  sock.get_option(got, ec);
  // Linux reports twice what it grants; below the wish it was capped by net.core.rmem_max
  if (!ec && got.value() < want) {
    int forced = want;
    if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &forced, sizeof forced) == 0)
      sock.get_option(got, ec);
  }
  log.Info("sip udp receive buffer", "bytes", static_cast<int64_t>(ec ? 0 : got.value()));
}

// The completion handler of a server task: logs what escaped it to the server's logger.
auto LogDone(std::string_view what, slog::Logger log) {
  return [what, log = std::move(log)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.Error("sip task failed", "task", std::string(what), slog::Err(ex.what()));
    } catch (...) {
      log.Error("sip task failed", "task", std::string(what));
    }
  };
}

class UdpConnection : public Connection {
 public:
  UdpConnection(std::shared_ptr<udp::socket> s, asio::any_io_executor ex, NetAddr local)
      : sock_(std::move(s)), ex_(std::move(ex)), local_(std::move(local)) {}
  std::string Network() const override { return "UDP"; }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return {}; }
  std::expected<void, std::string> WriteTo(std::string data, const NetAddr& to) override {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(to.ip, ec);
    if (ec) return std::unexpected("udpConnectionwriteTo" + local_.String() + to.String() + " err:invalid address");
    auto buf = std::make_shared<std::string>(std::move(data));
    asio::dispatch(ex_, [s = sock_, buf, ep = udp::endpoint(ip, to.port)] {
      s->async_send_to(asio::buffer(*buf), ep, [buf](const boost::system::error_code&, size_t) {});
    });
    return {};
  }
  void Close() override {
    asio::dispatch(ex_, [s = sock_] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }

 private:
  std::shared_ptr<udp::socket> sock_;
  asio::any_io_executor ex_;
  NetAddr local_;
};

class TcpConnection : public Connection, public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(tcp::socket s, std::shared_ptr<Server> srv)
      : sock_(std::move(s)), srv_(srv), ex_(srv->Executor()), idle_(ex_) {
    boost::system::error_code ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = ToNet(l.address(), l.port());
    auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = ToNet(r.address(), r.port());
  }
  std::string Network() const override { return "TCP"; }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }

  std::expected<void, std::string> WriteTo(std::string data, const NetAddr&) override {
    bool start = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return std::unexpected("tcpConnectionwrite" + local_.String() + " err:closed");
      if (queued_ + data.size() > srv_->Options().maxWriteQueue) {
        // A peer that does not read is dropped instead of growing the queue.
        asio::post(ex_, [self = shared_from_this()] { self->Close(); });
        return std::unexpected("tcpConnectionwrite" + local_.String() + " err:write queue full");
      }
      queued_ += data.size();
      queue_.push_back(std::move(data));
      start = !std::exchange(writing_, true);
    }
    if (start)
      asio::co_spawn(ex_, writeLoop(shared_from_this()), LogDone("sip tcp write", srv_->Log()));
    return {};
  }

  void Close() override {
    asio::dispatch(ex_, [self = shared_from_this()] {
      {
        std::lock_guard l(self->mu_);
        if (self->closed_) return;
        self->closed_ = true;
      }
      boost::system::error_code ec;
      self->sock_.shutdown(tcp::socket::shutdown_both, ec);
      self->sock_.close(ec);
      self->idle_.cancel();
    });
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<TcpConnection> self) {
    auto srv = self->srv_;
    const auto& limits = srv->Options().limits;
    std::string buf;
    std::vector<char> chunk(4096);
    asio::co_spawn(self->ex_, watchIdle(self), asio::detached);
    while (true) {
      self->idle_.expires_after(srv->Options().tcpIdle);
      boost::system::error_code ec;
      size_t n = co_await self->sock_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buf.append(chunk.data(), n);
      bool bad = false;
      while (true) {
        auto f = FrameStream(buf, limits);
        if (!f) {
          srv->Log().Error("parse Content-Length failed", slog::Err(f.error()), "peer", self->remote_.String());
          bad = true;
          break;
        }
        if (!*f) break;
        std::string msg = buf.substr((*f)->skip, (*f)->length);
        buf.erase(0, (*f)->skip + (*f)->length);
        srv->Deliver(msg, self->remote_, self);
      }
      if (bad) break;
      // keep-alive CR LF alone stays out of the buffer
      if (buf.find_first_not_of("\r\n") == std::string::npos) buf.clear();
    }
    self->Close();
    srv->ReleaseTCP(self->remote_.ip);
  }

 private:
  static asio::awaitable<void> watchIdle(std::shared_ptr<TcpConnection> self) {
    while (true) {
      boost::system::error_code ec;
      co_await self->idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      {
        std::lock_guard l(self->mu_);
        if (self->closed_) co_return;
      }
      if (self->idle_.expiry() <= std::chrono::steady_clock::now()) {
        self->srv_->Log().Info("sip tcp connection idle, closed", "peer", self->remote_.String());
        self->Close();
        co_return;
      }
    }
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<TcpConnection> self) {
    while (true) {
      std::string next;
      {
        std::lock_guard l(self->mu_);
        if (self->queue_.empty() || self->closed_) {
          self->writing_ = false;
          co_return;
        }
        next = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->queued_ -= next.size();
      }
      boost::system::error_code ec;
      co_await asio::async_write(self->sock_, asio::buffer(next), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->Close();
        std::lock_guard l(self->mu_);
        self->writing_ = false;
        co_return;
      }
    }
  }

  tcp::socket sock_;
  std::shared_ptr<Server> srv_;
  asio::any_io_executor ex_;
  asio::steady_timer idle_;
  NetAddr local_, remote_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

struct Server::Impl {
  std::shared_ptr<udp::socket> udpSock;
  std::shared_ptr<Connection> udpConn;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::vector<std::weak_ptr<Connection>> tcpConns;  // for Shutdown
  size_t compactAt = 64;
  void Track(const std::shared_ptr<Connection>& c) {
    // Pruned only when the list has doubled: a reconnect storm of thousands of devices would
    // otherwise walk the whole list for each new connection.
    if (tcpConns.size() >= compactAt) {
      std::erase_if(tcpConns, [](auto& w) { return w.expired(); });
      compactAt = std::max<size_t>(64, 2 * tcpConns.size());
    }
    tcpConns.push_back(c);
  }
};

std::string getTXKey(const Message& m) {
  if (auto* c = m.GetCallID()) return "Call-ID: " + c->Value;
  return util::GenerateRandomString(32);
}

Server::Server(asio::any_io_executor ex, std::string host, ServerOptions opts)
    : impl_(std::make_unique<Impl>()), ex_(asio::make_strand(ex)), host_(std::move(host)), opts_(std::move(opts)) {
  if (opts_.maxConnectionsPerPeer == 0) opts_.maxConnectionsPerPeer = kDefaultConnectionsPerPeer;
  opts_.maxConnectionsPerPeer = std::min(opts_.maxConnectionsPerPeer, opts_.maxConnections);
}

Server::~Server() = default;

std::shared_ptr<Server> Server::NewServer(asio::any_io_executor ex, std::string host, ServerOptions opts) {
  return std::shared_ptr<Server>(new Server(std::move(ex), std::move(host), std::move(opts)));
}

std::expected<uint16_t, std::string> Server::ListenUDPServer(const std::string& addr) {
  auto a = SplitAddr(addr);
  if (!a) return std::unexpected("net.ResolveUDPAddr err[" + a.error() + "]");
  auto sock = std::make_shared<udp::socket>(ex_);
  boost::system::error_code ec;
  udp::endpoint ep(a->first, a->second);
  sock->open(ep.protocol(), ec);
  if (!ec) sock->bind(ep, ec);
  if (ec) return std::unexpected("net.ListenUDP err[" + ec.message() + "]");
  if (opts_.udpReceiveBuffer > 0) SetReceiveBuffer(*sock, opts_.udpReceiveBuffer, Log());
  sock->non_blocking(true, ec);  // the reads below must not wait
  if (ec) return std::unexpected("net.ListenUDP err[" + ec.message() + "]");
  auto local = sock->local_endpoint(ec);
  auto conn = std::make_shared<UdpConnection>(sock, ex_, ToNet(local.address(), local.port()));
  {
    std::lock_guard l(mu_);
    impl_->udpSock = sock;
    impl_->udpConn = conn;
    port_ = local.port();
  }
  auto loop = [](std::shared_ptr<Server> self, std::shared_ptr<udp::socket> s,
                 std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    std::vector<char> buf(kUdpBuffer);
    while (true) {
      boost::system::error_code ec;
      co_await s->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !s->is_open()) break;
      // One socket carries every device on UDP, while each device on TCP has a reader of its
      // own: taking one datagram per turn of the loop starved the UDP devices in a reconnect
      // storm, and their retransmissions then overflowed the socket. So what is queued is read
      // at once, up to a batch.
      for (int i = 0; i < kUdpBatch && s->is_open(); ++i) {
        udp::endpoint from;
        size_t n = s->receive_from(asio::buffer(buf), from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) continue;  // e.g. ICMP port unreachable of an earlier send
        self->Deliver(std::string_view(buf.data(), n), ToNet(from.address(), from.port()), c);
      }
    }
    self->Log().Info("ListenUDPServer Has Been Exits");
  };
  asio::co_spawn(ex_, loop(shared_from_this(), sock, conn), LogDone("sip udp", Log()));
  return port_;
}

std::expected<uint16_t, std::string> Server::ListenTCPServer(const std::string& addr) {
  auto a = SplitAddr(addr);
  if (!a) return std::unexpected("net.ResolveTCPAddr err[" + a.error() + "]");
  auto acc = std::make_shared<tcp::acceptor>(ex_);
  boost::system::error_code ec;
  tcp::endpoint ep(a->first, a->second);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("net.ListenTCP err[" + ec.message() + "]");
  {
    std::lock_guard l(mu_);
    impl_->acceptor = acc;
    tcpPort_ = acc->local_endpoint(ec).port();
  }
  auto loop = [](std::shared_ptr<Server> self, std::shared_ptr<tcp::acceptor> acc) -> asio::awaitable<void> {
    while (true) {
      boost::system::error_code ec;
      auto sock = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acc->is_open()) break;
      if (ec) {
        // descriptor shortage and the like: wait a moment instead of spinning
        self->Log().Error("net.ListenTCP", slog::Err(ec.message()));
        asio::steady_timer t(self->ex_, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto r = sock.remote_endpoint(ec);
      if (ec || !self->AdmitTCP(ToNet(r.address(), r.port()).ip)) {
        sock.close(ec);
        continue;
      }
      auto conn = std::make_shared<TcpConnection>(std::move(sock), self);
      {
        std::lock_guard l(self->mu_);
        self->impl_->Track(conn);
      }
      asio::co_spawn(self->ex_, TcpConnection::readLoop(conn), LogDone("sip tcp", self->Log()));
    }
    self->Log().Info("ListenTCPServer Has Been Exits");
  };
  asio::co_spawn(ex_, loop(shared_from_this(), acc), LogDone("sip tcp accept", Log()));
  return tcpPort_;
}

std::expected<std::shared_ptr<Connection>, std::string> Server::DialTCP(const NetAddr& to) {
  auto ip = ParseIp(to.ip);
  if (!ip) return std::unexpected(ip.error());
  if (!AdmitTCP(to.ip)) return std::unexpected(std::string("too many TCP connections"));
  tcp::socket sock(ex_);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(*ip, to.port), ec);  // loopback or LAN peers: a short blocking connect
  if (ec) {
    ReleaseTCP(to.ip);
    return std::unexpected("dial " + to.String() + ": " + ec.message());
  }
  auto conn = std::make_shared<TcpConnection>(std::move(sock), shared_from_this());
  {
    std::lock_guard l(mu_);
    impl_->Track(conn);
  }
  asio::co_spawn(ex_, TcpConnection::readLoop(conn), LogDone("sip tcp", Log()));
  return conn;
}

namespace {

template <class Resolver>
asio::awaitable<std::expected<typename Resolver::results_type, std::string>> ResolveWithin(
    asio::any_io_executor ex, std::string host, std::string port, std::chrono::milliseconds limit) {
  auto r = std::make_shared<Resolver>(ex);
  asio::steady_timer t(ex, limit);
  t.async_wait([r](boost::system::error_code ec) {
    if (!ec) r->cancel();
  });
  boost::system::error_code ec;
  auto found = co_await r->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  t.cancel();
  if (ec || found.empty()) co_return std::unexpected("lookup " + host + ": " + (ec ? ec.message() : "no address"));
  co_return found;
}

// The first resolved address of the local address's family (an unspecified local address takes any).
template <class Endpoint, class Results>
std::optional<Endpoint> SameFamily(const Results& rs, const asio::ip::address& local, bool anyFamily) {
  for (const auto& e : rs)
    if (anyFamily || e.endpoint().address().is_v4() == local.is_v4()) return e.endpoint();
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<Server::Dialed, std::string>> Server::DialFrom(std::string network, NetAddr local,
                                                                            std::string host, std::string port,
                                                                            std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  const bool anyFamily = local.ip.empty();
  auto lip = ParseIp(local.ip);
  if (!lip) co_return std::unexpected(lip.error());
  boost::system::error_code ec;
  if (network == "TCP") {
    auto found = co_await ResolveWithin<tcp::resolver>(ex_, host, port, limit);
    if (!found) co_return std::unexpected(found.error());
    auto to = SameFamily<tcp::endpoint>(*found, *lip, anyFamily);
    if (!to) co_return std::unexpected("dial " + host + ": no address of the local address's family");
    const auto peer = ToNet(to->address(), to->port());
    if (!AdmitTCP(peer.ip)) co_return std::unexpected(std::string("too many TCP connections"));
    auto sock = std::make_shared<tcp::socket>(ex_);
    tcp::endpoint from(anyFamily ? (to->address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                          : asio::ip::address(asio::ip::address_v6::any()))
                                 : *lip,
                       local.port);
    sock->open(from.protocol(), ec);
    // a port dialled from before may still be in TIME_WAIT
    if (!ec) sock->set_option(tcp::socket::reuse_address(true), ec);
    if (!ec) sock->bind(from, ec);
    if (!ec) {
      asio::steady_timer t(ex_, limit);
      t.async_wait([sock](boost::system::error_code e) {
        if (!e) {
          boost::system::error_code ignored;
          sock->cancel(ignored);
        }
      });
      co_await sock->async_connect(*to, asio::redirect_error(asio::use_awaitable, ec));
      t.cancel();
      if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    }
    if (ec) {
      ReleaseTCP(peer.ip);
      co_return std::unexpected("dial tcp " + local.String() + "->" + peer.String() + ": " + ec.message());
    }
    auto conn = std::make_shared<TcpConnection>(std::move(*sock), self);
    {
      std::lock_guard l(mu_);
      impl_->Track(conn);
    }
    asio::co_spawn(ex_, TcpConnection::readLoop(conn), LogDone("sip tcp", Log()));
    co_return Dialed{conn, peer};
  }
  auto found = co_await ResolveWithin<udp::resolver>(ex_, host, port, limit);
  if (!found) co_return std::unexpected(found.error());
  auto to = SameFamily<udp::endpoint>(*found, *lip, anyFamily);
  if (!to) co_return std::unexpected("dial " + host + ": no address of the local address's family");
  auto sock = std::make_shared<udp::socket>(ex_);
  udp::endpoint from(anyFamily ? (to->address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                        : asio::ip::address(asio::ip::address_v6::any()))
                               : *lip,
                     local.port);
  sock->open(from.protocol(), ec);
  if (!ec) sock->bind(from, ec);
  if (!ec) sock->connect(*to, ec);  // no packet leaves: only the peer is fixed
  if (ec) co_return std::unexpected("dial udp " + local.String() + "->" + ToNet(to->address(), to->port()).String() +
                                    ": " + ec.message());
  auto l = sock->local_endpoint(ec);
  co_return Dialed{std::make_shared<UdpConnection>(sock, ex_, ToNet(l.address(), l.port())),
                   ToNet(to->address(), to->port())};
}

bool Server::AdmitTCP(const std::string& peerIp) {
  std::lock_guard l(mu_);
  if (tcpCount_ >= opts_.maxConnections || perPeer_[peerIp] >= opts_.maxConnectionsPerPeer) {
    Log().Warn("sip tcp connection refused: limit reached", "peer", peerIp);
    if (perPeer_[peerIp] == 0) perPeer_.erase(peerIp);
    return false;
  }
  ++tcpCount_;
  ++perPeer_[peerIp];
  return true;
}

void Server::ReleaseTCP(const std::string& peerIp) {
  std::lock_guard l(mu_);
  if (tcpCount_) --tcpCount_;
  if (auto it = perPeer_.find(peerIp); it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

size_t Server::TCPConnections() const {
  std::lock_guard l(mu_);
  return tcpCount_;
}

size_t Server::LiveTransactions() const {
  std::lock_guard l(mu_);
  return txs_.size();
}

void Server::RegistHandler(const RequestMethod& method, RequestHandler h) {
  std::lock_guard l(mu_);
  requestHandlers_[method] = std::move(h);
}

void Server::RegisterResponseHandler(const RequestMethod& method, ResponseHandler h) {
  std::lock_guard l(mu_);
  responseHandler_[method] = std::move(h);
}

std::shared_ptr<Connection> Server::UDPConnection() const {
  std::lock_guard l(mu_);
  return impl_->udpConn;
}

void Server::Trace(const std::string& text) const {
  if (opts_.trace) opts_.trace(text);
}

void Server::ForgetTX(const std::string& key, const Transaction* tx) {
  std::lock_guard l(mu_);
  if (auto it = txs_.find(key); it != txs_.end() && it->second.get() == tx) {
    countTX(it->second, -1);
    txs_.erase(it);
  }
}

void Server::countTX(const TransactionPtr& tx, int delta) {
  if (!tx || tx->Peer().empty()) return;
  if (delta > 0) {
    ++txIncoming_;
    ++txPerPeer_[tx->Peer()];
    return;
  }
  if (txIncoming_) --txIncoming_;
  if (auto it = txPerPeer_.find(tx->Peer()); it != txPerPeer_.end() && --it->second == 0) txPerPeer_.erase(it);
}

void Server::ServerClose() {
  std::shared_ptr<udp::socket> u;
  std::shared_ptr<tcp::acceptor> a;
  {
    std::lock_guard l(mu_);
    u = impl_->udpSock;
    a = impl_->acceptor;
  }
  asio::dispatch(ex_, [u, a] {
    boost::system::error_code ec;
    if (u) u->close(ec);
    if (a) a->close(ec);
  });
}

void Server::Shutdown() {
  ServerClose();
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<TransactionPtr> txs;
  {
    std::lock_guard l(mu_);
    for (auto& w : impl_->tcpConns)
      if (auto c = w.lock()) conns.push_back(c);
    impl_->tcpConns.clear();
    for (auto& [k, tx] : txs_) txs.push_back(tx);
  }
  for (auto& c : conns) c->Close();
  for (auto& tx : txs) tx->Close();
}

void Server::Deliver(std::string_view data, const NetAddr& from, std::shared_ptr<Connection> conn) {
  auto r = ParseMessage(data, opts_.limits);
  if (r.msg) {
    r.msg->SetSource(from);
    r.msg->SetConnection(conn);
    r.msg->SetDestination(conn->LocalAddr());
    if (opts_.trace) Trace(r.msg->String());
  }
  if (!r.ok()) {
    if (r.msg) Log().Warn("sip message refused", slog::Err(r.error), "from", from.String());
    answerInvalid(r, conn);
    return;
  }
  if (r.msg->IsRequest()) handlerRequest(std::static_pointer_cast<sip::Request>(r.msg));
  else handlerResponse(std::static_pointer_cast<Response>(r.msg));
}

void Server::answerInvalid(const ParseResult& r, const std::shared_ptr<Connection>& conn) {
  if (!r.msg || !r.msg->IsRequest() || r.status == 0) return;
  auto& req = static_cast<const sip::Request&>(*r.msg);
  if (req.IsAck() || !req.GetViaHop()) return;  // an ACK is never answered; without Via there is no way back
  auto res = NewResponseFromRequest("", req, r.status, r.status == 505 ? "Version Not Supported" : "Bad Request", "");
  res->SetSipVersion(std::string(DefaultSipVersion));
  res->SetBody("", true);
  auto text = res->String();
  Trace(text);
  (void)conn->WriteTo(std::move(text), req.Source());
}

TransactionPtr Server::mustTX(const RequestPtr& req, bool incoming) {
  // A peer's request and ours may carry the same Call-ID (a device answering a query in the
  // query's call): they are two transactions.
  auto key = ShortKey((incoming ? "in " : "out ") + getTXKey(*req));
  TransactionPtr found;
  {
    std::lock_guard l(mu_);
    if (auto it = txs_.find(key); it != txs_.end()) found = it->second;
  }
  auto conn = req->GetConnection();
  if (found && found->SetActive()) {
    // the answer goes back on the connection the request came in on
    if (incoming && conn && conn->Network() == "TCP") found->Rebind(conn);
    return found;
  }
  if (!conn || conn->Network() == "UDP") conn = UDPConnection();
  const std::string peer = incoming ? req->Source().ip : std::string();
  std::lock_guard l(mu_);
  if (incoming) {
    auto it = txPerPeer_.find(peer);
    const bool replacing = found && txs_.count(key) && txs_[key] == found && found->Peer() == peer;
    if (!replacing && (txIncoming_ >= opts_.maxTransactions ||
                       (it != txPerPeer_.end() && it->second >= opts_.maxTransactionsPerPeer)))
      return nullptr;
  }
  auto tx = Transaction::NewTransaction(key, conn, shared_from_this(), peer);
  auto& slot = txs_[key];
  countTX(slot, -1);
  slot = tx;
  countTX(tx, +1);
  return tx;
}

void Server::handlerRequest(RequestPtr req) {
  auto tx = mustTX(req, true);
  if (!tx) {
    // one line for the first and then every thousandth, so that a flood does not fill the log
    const auto n = txDropped_.fetch_add(1) + 1;
    if (n == 1 || n % 1000 == 0)
      Log().Warn("sip requests dropped: too many transactions", "from", req->Source().String(), "dropped",
                 static_cast<int64_t>(n));
    return;
  }
  if (req->IsAck()) tx->ackReceived();
  else if (tx->absorbRetransmission(*req)) return;
  RequestHandler h;
  {
    std::lock_guard l(mu_);
    if (auto it = requestHandlers_.find(req->Method()); it != requestHandlers_.end()) h = it->second;
  }
  if (!h) {
    if (req->IsAck()) return;  // nothing answers an ACK
    Log().Error("not found handler func,requestMethod", "method", req->Method(), "msg", req->RedactedString());
    asio::post(ex_, [req, tx] { (void)tx->Respond(NewResponseFromRequest("", *req, 405, "Method Not Allowed", "")); });
    return;
  }
  asio::post(ex_, [h = std::move(h), req, tx] { h(req, tx); });
}

void Server::handlerResponse(ResponsePtr res) {
  auto key = ShortKey("out " + getTXKey(*res));
  TransactionPtr tx;
  ResponseHandler h;
  std::string method;
  if (auto* c = res->GetCSeq()) method = c->MethodName;
  {
    std::lock_guard l(mu_);
    if (auto it = txs_.find(key); it != txs_.end()) tx = it->second;
    if (auto it = responseHandler_.find(method); it != responseHandler_.end()) h = it->second;
  }
  if (h) {
    h(res, tx);
    return;
  }
  if (tx) {
    Log().Debug("receive response ", "from", res->Source().String(), "txKey:", key);
    tx->receiveResponse(res);
    return;
  }
  Log().Warn("not found tx. receive response ", "from", res->Source().String(), "message", res->String());
}

std::expected<TransactionPtr, std::string> Server::Request(RequestPtr req) {
  if (!req) return std::unexpected(std::string("req is nil ,may does't have contact header"));
  auto* hop = req->GetViaHop();
  if (!hop) return std::unexpected(std::string("missing required 'Via' header"));
  hop->Host = host_;
  hop->Port = port_;
  if (!hop->Params) {
    hop->Params = Params();
    hop->Params->Add("branch", GenerateBranch());
  }
  if (!hop->Params->Has("rport")) hop->Params->Add("rport", std::nullopt);
  if (!req->GetConnection()) req->SetConnection(UDPConnection());
  auto tx = mustTX(req, false);  // ours: never refused
  auto sent = tx->Request(req);
  if (!sent) return std::unexpected(sent.error());
  return tx;
}

bool FromRegisteredPeer(const std::shared_ptr<Connection>& registered, const NetAddr& registeredSource,
                        const Request& req) {
  if (!registered) return false;
  if (registered->Network() == "TCP") return req.GetConnection() == registered;
  return req.GetConnection() && req.GetConnection()->Network() == "UDP" && req.Source() == registeredSource;
}

}  // namespace sip
