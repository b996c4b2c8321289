/*
 * Runs one UDP socket on one loop thread and hands each datagram to the connection its destination
 * id names, or opens a new H3Conn when an unknown id starts a handshake. The callbacks built by
 * Events collect headers and body in Peer until the stream ends, then send the handler's answer on
 * that stream. Connection state belongs to the loop thread and has no lock; other threads reach
 * the request log under mu, the atomic count and the port, which is fixed before the thread
 * starts.
 */
#include "pkg/h3client/test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/h3client/h3_conn.h"

namespace h3client::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {
// 64 MiB, or 67108864 bytes. A chunk is kept whole or not at all, and one that ends exactly at the
// limit still fits.
constexpr std::size_t kMaxBody = 64 << 20;

// The requests in progress on one connection.
struct Peer {
  // Weak because the connection's own callbacks hold this Peer; a strong pointer would close a
  // cycle and neither would be freed.
  std::weak_ptr<H3Conn> conn;
  std::map<int64_t, Got> streams;
};
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  void Read() {
    sock.async_receive_from(asio::buffer(buf), from, [self = shared_from_this()](error_code ec, std::size_t n) {
      // An abort or a closed socket ends the chain of reads, which lets ctx.run() return; another
      // error only skips this datagram.
      if (ec == asio::error::operation_aborted || !self->sock.is_open()) return;
      if (!ec) self->Dispatch(std::span<const uint8_t>(self->buf.data(), n));
      self->Read();
    });
  }

  void Dispatch(std::span<const uint8_t> pkt) {
    ngtcp2_version_cid vc;
    // A short header does not state the length of its id, so the length has to be supplied here.
    if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen) != 0) return;
    if (auto it = routes.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)); it != routes.end()) {
      // The copy keeps the connection alive through OnPacket, which can fire closed, and Drop then
      // erases the map entries that own it.
      auto c = it->second;
      return c->OnPacket(pkt);
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
    auto peer = std::make_shared<Peer>();
    auto conn = std::make_shared<H3Conn>(sock.get_executor(), local, from, Events(peer, from));
    // Has to precede StartServer: the cid callback ignores an id announced while this is empty,
    // and it would not be routed.
    peer->conn = conn;
    conns[conn.get()] = conn;
    if (!conn->StartServer(hd, cred).empty()) return Drop(conn.get());
    live = conns.size();
    conn->OnPacket(pkt);
  }

  H3Conn::Events Events(std::shared_ptr<Peer> peer, udp::endpoint to) {
    std::weak_ptr<Impl> wi = weak_from_this();
    H3Conn::Events ev;
    ev.send = [wi, to](std::span<const uint8_t> b) {
      error_code ec;
      // A datagram that cannot be sent now counts as lost, and QUIC's own recovery deals with
      // that.
      if (auto s = wi.lock()) s->sock.send_to(asio::buffer(b.data(), b.size()), to, 0, ec);
    };
    ev.headers = [peer](int64_t sid, Fields f) {
      Got& g = peer->streams[sid];
      for (auto& [k, v] : f) {
        if (k == ":method") g.method = v;
        else if (k == ":path") g.path = v;
        else if (k == "content-type") g.content_type = v;
      }
    };
    ev.data = [peer](int64_t sid, std::span<const uint8_t> d) {
      Got& g = peer->streams[sid];
      if (g.body.size() + d.size() <= kMaxBody) g.body.append(reinterpret_cast<const char*>(d.data()), d.size());
    };
    ev.end = [wi, peer](int64_t sid) {
      auto s = wi.lock();
      auto c = peer->conn.lock();
      if (!s || !c) return;
      Got g = std::move(peer->streams[sid]);
      peer->streams.erase(sid);
      {
        // The lock ends before the handler runs, so a handler may call Requests(). Logging comes
        // before answering, so a client that has its answer finds the request in the log.
        std::lock_guard lk(s->mu);
        s->got.push_back(g);
      }
      Answer a = s->handler(g);
      if (a.hang) return;
      Fields f{{":status", std::to_string(a.status)}};
      if (!a.content_type.empty()) f.emplace_back("content-type", a.content_type);
      f.emplace_back("content-length", std::to_string(a.body.size()));
      c->Respond(sid, f, std::move(a.body));
    };
    ev.stream_closed = [peer](int64_t sid) { peer->streams.erase(sid); };
    // The connection is looked up when an event comes: it is made after its events.
    ev.closed = [wi, peer](const std::string&) {
      auto s = wi.lock();
      auto c = peer->conn.lock();
      if (s && c) s->Drop(c.get());
    };
    ev.cid = [wi, peer](const std::string& cid, bool add) {
      auto s = wi.lock();
      auto c = peer->conn.lock();
      if (!s || !c) return;
      if (add) s->routes[cid] = c;
      else s->routes.erase(cid);
    };
    return ev;
  }

  // Both maps hold strong references, and one connection may have several ids, so every route is
  // checked before the conns entry goes.
  void Drop(H3Conn* c) {
    for (auto it = routes.begin(); it != routes.end();) {
      if (it->second.get() == c) it = routes.erase(it);
      else ++it;
    }
    conns.erase(c);
    live = conns.size();
  }

  void CloseAll() {
    // Close fires no event, so Drop cannot change conns during this loop. The socket is closed
    // last because Close still sends through it.
    for (auto& [raw, c] : conns) c->Close();
    routes.clear();
    conns.clear();
    live = 0;
    error_code ec;
    sock.close(ec);
  }

  // Declared first so that it is destroyed last, after the socket and the connections' timers that
  // use it.
  asio::io_context ctx{1};
  udp::socket sock{ctx};
  udp::endpoint local, from;
  gnutls_certificate_credentials_t cred = nullptr;
  Handler handler;
  std::map<std::string, std::shared_ptr<H3Conn>> routes;  // connection id to connection
  std::map<H3Conn*, std::shared_ptr<H3Conn>> conns;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
  std::atomic<std::size_t> live{0};
  mutable std::mutex mu;
  std::vector<Got> got;
  std::thread thread;
};

Server::Server(ServerOptions o, Handler h) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(h);
  if (int rv = gnutls_certificate_allocate_credentials(&impl_->cred); rv < 0) throw std::runtime_error(gnutls_strerror(rv));
  if (int rv = gnutls_certificate_set_x509_key_file(impl_->cred, o.cert_file.c_str(), o.key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0)
    throw std::runtime_error(std::string("load key pair: ") + gnutls_strerror(rv));
  error_code ec;
  udp::endpoint ep(asio::ip::make_address(o.host, ec), o.port);
  if (ec) throw std::runtime_error("bad address " + o.host);
  impl_->sock.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) impl_->sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) impl_->sock.bind(ep, ec);
  // Without this, send_to would stall the whole loop whenever the socket's buffer is full.
  if (!ec) impl_->sock.non_blocking(true, ec);
  if (ec) throw std::runtime_error("listen udp " + o.host + ": " + ec.message());
  impl_->local = impl_->sock.local_endpoint();
  // Queued before the thread starts, because run() returns at once when there is no work.
  impl_->Read();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ctx.run(); });
}

Server::~Server() {
  asio::post(impl_->ctx, [impl = impl_] { impl->CloseAll(); });
  impl_->thread.join();
}

uint16_t Server::Port() const { return impl_->local.port(); }

std::vector<Got> Server::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->got;
}

std::size_t Server::Connections() const { return impl_->live.load(); }

}  // namespace h3client::testing
