/*
 * Accepts RTMP connections over TCP, TLS or QUIC and runs a ServerSession on each of them. One of
 * the three listen methods must succeed before RunLoop starts, because the listener it stores
 * decides what RunLoop accepts. TCP sockets go through HandleTcp, QUIC connections through
 * AcceptStreams, and both paths meet in Handle, which drives the session and reports its end. The
 * state lives in a shared Impl that every task holds, so running sessions outlast the Server
 * object. Dispose closes the listener on the executor, which ends the accept loop but leaves those
 * sessions alone.
 */
#include "vidadedav/pkg/rtmp/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "platform/asio/accept_guard.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/rtmp/quic_listener.h"
#include "vidadedav/pkg/rtmp/server_tls.h"

namespace rtmp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Makes a failed accept come back as an error code in the result instead of an exception, so
// RunLoop can retry it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int64_t kSessionReadBufSize = 4096;

std::pair<tcp::endpoint, Error> ResolveListenAddr(const std::string& addr) {
  auto [ep, err] = acceptx::ResolveListenAddr(addr);
  if (!err.empty()) return {{}, Error::New(err)};
  return {ep, {}};
}

std::string EpText(const tcp::endpoint& ep) { return acceptx::EndpointText(ep); }
}  // namespace

// Held through shared_ptr by the accept loop, the session tasks and the posted close, so it may
// outlive the Server. Sessions receive it as their observer by raw pointer, which stays valid
// because Handle, and later the player's end callback, hold a shared_ptr to it.
struct Server::Impl : IServerSessionObserver, std::enable_shared_from_this<Impl> {
  asio::any_io_executor ex;
  std::string addr;
  // Not owned. Sessions go on calling it after the Server is gone, so it must outlive them too.
  IServerObserver* observer;
  ServerOption opt;
  std::unique_ptr<tcp::acceptor> ln;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<QuicListener> quicln;
  mutable std::mutex mu;  // guards ln's existence against Dispose and ListenAddr from other threads
  // Also guarded by mu; empty until a listen succeeds.
  std::string boundAddr;

  Error OnNewRtmpPubSession(ServerSession* s) override { return observer->OnNewRtmpPubSession(s); }
  Error OnNewRtmpSubSession(ServerSession* s) override { return observer->OnNewRtmpSubSession(s); }
  void OnRtmpConnect(ServerSession* s, const ObjectPairArray& opa) override { observer->OnRtmpConnect(s, opa); }

  // Opens the acceptor before taking the lock and publishes it together with its address, so a
  // failure leaves both members unchanged.
  Error ListenTcp() {
    auto [a, text] = acceptx::OpenAcceptor(ex, addr);
    if (!a) return Error::New(text);
    boost::system::error_code ec;
    std::lock_guard lk(mu);
    boundAddr = EpText(a->local_endpoint(ec));
    ln = std::move(a);
    return {};
  }

  // The end of an admitted session, reported by its role.
  static void ReportEnd(Impl& self, ServerSession& s) {
    // Set when the observer refused the session; it never took the session in, so it is told of no
    // end.
    if (s.DisposeByObserverFlag) return;
    auto role = s.GetStat().BaseType;
    if (role == base::SessionBaseTypePubStr) self.observer->OnDelRtmpPubSession(&s);
    else if (role == base::SessionBaseTypeSubStr) self.observer->OnDelRtmpSubSession(&s);
  }

  // Runs one accepted connection's session to its end and reports the end of an admitted one.
  // A player's rest is read by callbacks, so that this chain of frames (and the accepting
  // task's) is not held for the player's life.
  static asio::awaitable<void> Handle(std::shared_ptr<Impl> self, std::shared_ptr<connection::Connection> conn) {
    Log().Infof("accept a rtmp connection. remoteAddr={}", conn->RemoteAddr());
    auto session = std::make_shared<ServerSession>(self.get(), conn);
    // Reports from its destructor, so that a normal return and an exception leaving RunUntilPlayer
    // are both covered. It is declared after session and therefore destroyed before it, which
    // keeps s valid during the report.
    struct EndReport {
      Impl* self;
      ServerSession* s;
      bool ended = false;
      ~EndReport() {
        // A frame destroyed unfinished by the loop's own end (the manager going away) reports
        // nothing: the groups it would report to are gone by then.
        if (!s || (!ended && std::uncaught_exceptions() == 0)) return;
        ReportEnd(*self, *s);
      }
    } report{self.get(), session.get()};
    co_await session->RunUntilPlayer();
    // The callback captures the session as a raw pointer on purpose: it is stored inside the
    // session, and a shared_ptr there would make the session own itself. The pending read keeps
    // the session alive instead.
    if (session->Playing()) {
      // As above: a read that the loop's end drops unfinished calls nothing.
      session->StartPlayerReads([self, s = session.get()] { ReportEnd(*self, *s); });
      // The callback reports the end from here on. The guard is cleared after the call, so it
      // still reports if StartPlayerReads throws.
      report.s = nullptr;
      co_return;
    }
    report.ended = true;
  }

  // The TLS handshake runs in the connection's own task, so a slow peer does not hold up the
  // accept loop.
  static asio::awaitable<void> HandleTcp(std::shared_ptr<Impl> self, tcp::socket sock) {
    std::shared_ptr<connection::Connection> conn;
    if (self->tls) {
      auto [c, err] = co_await AcceptTls(self->tls, std::move(sock));
      if (err) {
        Log().Warnf("rtmps handshake failed. err={}", err.Text());
        co_return;
      }
      conn = c;
    } else {
      conn = connection::New(std::move(sock), {[](connection::Option& o) { o.ReadBufSize = kSessionReadBufSize; }});
    }
    co_await Handle(self, conn);
  }

  // Ends with the QUIC connection. Each stream's session is a separate task, so a long session
  // does not delay the next stream.
  static asio::awaitable<void> AcceptStreams(std::shared_ptr<Impl> self, std::shared_ptr<QuicConnection> qc) {
    for (;;) {
      auto [conn, err] = co_await qc->AcceptStream();
      if (err) co_return;
      self->Spawn(self->ex, Handle(self, conn));
    }
  }

  void Spawn(asio::any_io_executor where, asio::awaitable<void> task) {
    asio::co_spawn(where, std::move(task), [](std::exception_ptr e) { base::RecoverFrom(e); });
  }
};

Server::Server(asio::any_io_executor ex, std::string addr, IServerObserver* observer, ServerOption opt)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = ex;
  impl_->addr = std::move(addr);
  impl_->observer = observer;
  impl_->opt = std::move(opt);
}

Server::~Server() { Dispose(); }

Error Server::Listen() {
  if (auto err = impl_->ListenTcp()) return err;
  Log().Infof("start rtmp server listen. addr={}", impl_->addr);
  return {};
}

Error Server::ListenWithTLS(const std::string& certFile, const std::string& keyFile) {
  auto [ctx, err] = NewTlsServerContext(certFile, keyFile);
  if (err) {
    Log().Errorf("start rtmps server listen failed. certFile={}, keyFile={}, err={}", certFile, keyFile, err.Text());
    return err;
  }
  // Runs after the certificate is loaded, so bad files never bind the port; tls is set last and
  // stays empty on any failure.
  if (auto lerr = impl_->ListenTcp()) {
    Log().Errorf("start rtmps server listen failed. addr={}, err={}", impl_->addr, lerr.Text());
    return lerr;
  }
  impl_->tls = ctx;
  Log().Infof("start rtmps server listen. addr={}", impl_->addr);
  return {};
}

Error Server::ListenWithQuic(const std::string& certFile, const std::string& keyFile) {
  auto [cred, cerr] = LoadQuicCredentials(certFile, keyFile);
  if (cerr) {
    Log().Errorf("start rtmp over quic server listen failed. certFile={}, keyFile={}, err={}", certFile, keyFile, cerr.Text());
    return cerr;
  }
  auto [ep, aerr] = ResolveListenAddr(impl_->addr);
  std::shared_ptr<QuicListener> ln;
  Error err = aerr;
  // The address is parsed by the TCP helper and its IP and port reused for UDP. A parse error
  // skips this step and is returned below.
  if (!err) std::tie(ln, err) = QuicListener::Listen(impl_->ex, asio::ip::udp::endpoint(ep.address(), ep.port()), cred);
  if (err) {
    Log().Errorf("start rtmp over quic server listen failed. addr={}, err={}", impl_->addr, err.Text());
    return err;
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->quicln = ln;
    impl_->boundAddr = ln->LocalAddr();
  }
  Log().Infof("start rtmp over quic server listen. addr={}", impl_->addr);
  return {};
}

asio::awaitable<Error> Server::RunLoop() {
  auto self = impl_;
  acceptx::Backoff backoff(self->ex);
  for (;;) {
    // One Server serves one transport: a TCP acceptor takes precedence over a QUIC listener, here
    // and in Dispose.
    if (self->ln) {
      // Chosen before the accept, because the new socket is bound to this executor; its session
      // task is spawned on the same one.
      auto where = self->opt.SessionExecutor ? self->opt.SessionExecutor() : self->ex;
      auto [ec, sock] = co_await self->ln->async_accept(where, kTuple);
      if (ec) {
        // Out of descriptors and the like pass: only the listener's close ends the loop.
        bool first = backoff.Delay().count() == 0;
        if (!co_await backoff.Failed(*self->ln, ec)) co_return Error::New(fmt::format("accept tcp {}: {}", self->addr, ec.message()));
        if (first) Log().Errorf("accept tcp {}: {}; retrying", self->addr, ec.message());
        continue;
      }
      backoff.Succeeded();
      self->Spawn(where, Impl::HandleTcp(self, std::move(sock)));
    } else if (self->quicln) {
      auto [qc, err] = co_await self->quicln->Accept();
      if (err) co_return err;
      // One task per QUIC connection accepts its streams; one task per stream runs a session.
      asio::co_spawn(self->ex, Impl::AcceptStreams(self, qc), asio::detached);
    } else {
      co_return Error::New("rtmp server not listening");
    }
  }
}

// Posted because RunLoop uses the listener on this executor. The lambda holds Impl, so the
// destructor may finish before the close runs. An explicit call followed by the destructor posts
// it twice; closing an already closed acceptor gives no error.
void Server::Dispose() {
  auto self = impl_;
  asio::post(self->ex, [self] {
    if (self->ln) {
      boost::system::error_code ec;
      self->ln->close(ec);
      if (ec) Log().Errorf("{}", ec.message());
    } else if (self->quicln) {
      self->quicln->Close();
    }
  });
}

std::string Server::ListenAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->boundAddr;
}

// Sessions created here call Impl directly; these forwards serve callers that hold the Server as
// an IServerSessionObserver.
Error Server::OnNewRtmpPubSession(ServerSession* s) { return impl_->OnNewRtmpPubSession(s); }
Error Server::OnNewRtmpSubSession(ServerSession* s) { return impl_->OnNewRtmpSubSession(s); }
void Server::OnRtmpConnect(ServerSession* s, const ObjectPairArray& opa) { impl_->OnRtmpConnect(s, opa); }

}  // namespace rtmp
