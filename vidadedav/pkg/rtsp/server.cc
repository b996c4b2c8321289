// The RTSP listeners: plain TCP, TLS, and WebSocket (an HTTP upgrade, then RTSP in frames).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>


#include "platform/asio/accept_guard.h"
#include "vidadedav/pkg/base/httpsub/websocket.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/rtmp/server_tls.h"
#include "vidadedav/pkg/rtsp/conn_limit.h"
#include "vidadedav/pkg/rtsp/log.h"
#include "vidadedav/pkg/rtsp/server.h"
#include "vidadedav/utils/vornikhttp/http_reader.h"

namespace rtsp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kSocketBufSize = 262144;
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor ex;
  std::string addr;
  IServerObserver* observer = nullptr;
  ServerOption opt;
  std::unique_ptr<tcp::acceptor> ln;
  std::shared_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  std::string boundAddr;
  CommandSessionGuard guard;
  std::shared_ptr<const ServerAuthConfig> auth;  // one copy for every connection
  std::unique_ptr<ConnLimit> limit;

  // False when the peer already holds as many connections as it may.
  bool Admit(const std::string& peer) {
    auto a = limit->Admit(peer);
    // A flood of refusals writes one line per address and minute, not one each.
    if (a.log)
      Log().Warnf("rtsp connection refused: too many connections from one address. raddr={}, max={}, refused={}", peer,
                  limit->Max(), a.refused);
    return a.admitted;
  }
  void Release(const std::string& peer) { limit->Release(peer); }

  Error ListenTcp() {
    auto [a, text] = acceptx::OpenAcceptor(ex, addr);
    if (!a) return Error::New(text);
    boost::system::error_code ec;
    std::lock_guard lk(mu);
    boundAddr = acceptx::EndpointText(a->local_endpoint(ec));
    ln = std::move(a);
    return {};
  }

  // The HTTP request that opens an RTSP-over-WebSocket session, answered with the upgrade.
  static asio::awaitable<std::pair<bool, Error>> Upgrade(std::shared_ptr<connection::Connection> conn) {
    auto h = co_await vornikhttp::ReadHttpHeader(conn);
    if (h.err) co_return std::pair{false, h.err};
    auto first = [&](const char* k) -> std::string {
      auto it = h.headers.find(k);
      return it == h.headers.end() || it->second.empty() ? std::string() : it->second.front();
    };
    bool ws = first("Connection").find("Upgrade") != std::string::npos && first("Upgrade") == "websocket";
    std::string key = ws ? first("Sec-Websocket-Key") : std::string();
    auto r = co_await conn->Write(connection::Block::Copy(base::UpdateWebSocketHeader(key, "rtsp")));
    co_return std::pair{ws, r.err};
  }

  // The peer's place among its address's connections, given back when the connection's last
  // run ends.
  struct Slot {
    std::shared_ptr<Impl> impl;
    std::string peer;
    ~Slot() {
      if (impl) impl->Release(peer);
    }
  };

  // One run of the request loop; a player that only watches ends it until its next request,
  // holding no coroutine meanwhile. The session keeps its place (the Slot, and through it the
  // server) while it lives.
  static asio::awaitable<void> Serve(std::shared_ptr<ServerCommandSession> session) {
    const bool parked = co_await session->RunLoop();
    if (parked) {
      session->Park(&Impl::Wake);
      co_return;
    }
    auto self = std::static_pointer_cast<Slot>(session->Kept())->impl;
    session->Dispose();
    // The session is reported after its media stopped, so nothing reaches the group after.
    if (auto pub = session->Pub()) {
      (void)pub->Dispose();
      self->observer->OnDelRtspPubSession(pub);
    } else if (auto sub = session->Sub()) {
      (void)sub->Dispose();
      self->observer->OnDelRtspSubSession(sub);
    }
    session->Keep(nullptr);  // the peer's place is given back now
  }

  static void Wake(std::shared_ptr<ServerCommandSession> session) {
    // Not inside the wake's own call: the next run may park again at once.
    auto ex = session->Executor();
    asio::post(ex, [session = std::move(session)]() mutable {
      auto ex = session->Executor();
      asio::co_spawn(ex, Serve(std::move(session)), [](std::exception_ptr e) { base::RecoverFrom(e); });
    });
  }

  static asio::awaitable<void> Handle(std::shared_ptr<Impl> self, tcp::socket sock, std::string peer) {
    auto slot = std::make_shared<Slot>();  // one allocation with its count
    slot->impl = self;
    slot->peer = std::move(peer);
    boost::system::error_code ec;
    sock.set_option(asio::socket_base::receive_buffer_size(kSocketBufSize), ec);
    sock.set_option(asio::socket_base::send_buffer_size(kSocketBufSize), ec);
    std::shared_ptr<connection::Connection> conn;
    if (self->tls) {
      auto [c, err] = co_await rtmp::AcceptTls(self->tls, std::move(sock));
      if (err) {
        Log().Warnf("rtsps handshake failed. err={}", err.Text());
        co_return;
      }
      conn = c;
    } else {
      // Only the WebSocket upgrade reads lines; the RTSP reader keeps its own buffer.
      const bool lines = self->opt.WebSocket;
      conn = connection::New(std::move(sock), {[lines](connection::Option& o) { o.ReadBufSize = lines ? 4096 : 0; }});
    }
    bool ws = false;
    if (self->opt.WebSocket) {
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(self->guard.CommandTimeoutMs));
      auto [isWs, err] = co_await Upgrade(conn);
      if (err) {
        Log().Warnf("ws rtsp upgrade failed. err={}", err.Text());
        (void)conn->Close();
        co_return;
      }
      ws = isWs;
    }
    auto session = std::make_shared<ServerCommandSession>(self->observer, conn, ws, self->auth, self->guard);
    // A plain connection can wait without a read under way; TLS and WebSocket keep theirs.
    if (!self->tls && !ws) session->AllowPark();
    session->Keep(std::move(slot));
    co_await Serve(std::move(session));
  }
};

Server::Server(asio::any_io_executor ex, std::string addr, IServerObserver* observer, ServerOption opt)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = ex;
  impl_->addr = std::move(addr);
  impl_->observer = observer;
  impl_->opt = std::move(opt);
  impl_->auth = std::make_shared<const ServerAuthConfig>(impl_->opt.Auth);
  impl_->guard.Throttle = impl_->opt.Throttle ? impl_->opt.Throttle : std::make_shared<AuthThrottle>();
  impl_->guard.CommandTimeoutMs = impl_->opt.CommandTimeoutMs > 0 ? impl_->opt.CommandTimeoutMs : kCommandTimeoutMs;
  impl_->limit = std::make_unique<ConnLimit>(impl_->opt.MaxConnsPerAddr > 0 ? impl_->opt.MaxConnsPerAddr : kMaxConnsPerAddr);
}

Server::~Server() { Dispose(); }

Error Server::Listen() {
  if (auto err = impl_->ListenTcp()) return err;
  Log().Infof("start {} server listen. addr={}", impl_->opt.WebSocket ? "ws rtsp" : "rtsp", impl_->addr);
  return {};
}

Error Server::ListenWithTLS(const std::string& certFile, const std::string& keyFile) {
  auto [ctx, err] = rtmp::NewTlsServerContext(certFile, keyFile);
  if (err) {
    Log().Errorf("start rtsps server listen failed. certFile={}, keyFile={}, err={}", certFile, keyFile, err.Text());
    return err;
  }
  if (auto lerr = impl_->ListenTcp()) return lerr;
  impl_->tls = ctx;
  Log().Infof("start rtsps server listen. addr={}", impl_->addr);
  return {};
}

asio::awaitable<Error> Server::RunLoop() {
  auto self = impl_;
  if (!self->ln) co_return Error::New("rtsp server not listening");
  acceptx::Backoff backoff(self->ex);
  for (;;) {
    auto where = self->opt.SessionExecutor ? self->opt.SessionExecutor() : self->ex;
    auto [ec, sock] = co_await self->ln->async_accept(where, kTuple);
    if (ec) {
      if (!co_await backoff.Failed(*self->ln, ec)) co_return Error::New(fmt::format("accept tcp {}: {}", self->addr, ec.message()));
      continue;
    }
    backoff.Succeeded();
    boost::system::error_code rec;
    auto remote = sock.remote_endpoint(rec);
    if (rec) continue;  // gone already
    std::string peer = PeerAddrKey(acceptx::EndpointText(remote));
    if (!self->Admit(peer)) {
      sock.close(rec);
      continue;
    }
    asio::co_spawn(where, Impl::Handle(self, std::move(sock), std::move(peer)),
                   [](std::exception_ptr e) { base::RecoverFrom(e); });
  }
}

void Server::Dispose() {
  auto self = impl_;
  asio::post(self->ex, [self] {
    if (!self->ln) return;
    boost::system::error_code ec;
    self->ln->close(ec);
    if (ec) Log().Errorf("{}", ec.message());
  });
}

std::string Server::ListenAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->boundAddr;
}

}  // namespace rtsp
