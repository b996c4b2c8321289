#include <unistd.h>
#include <fcntl.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "platform/asio/accept_guard.h"
#include "platform/http/server_impl.h"

namespace http {

namespace {
class Cat : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::server_closed: return "http: Server closed";
      case Errc::deadline_exceeded: return "context deadline exceeded";
      case Errc::tls_config: return "tls: configuration failed";
    }
    return "http: error";
  }
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Lower1(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error SysErr(std::string_view what, const std::string& addr, boost::system::error_code ec) {
  return {std::error_code(ec.value(), std::system_category()),
          "listen tcp " + addr + ": " + std::string(what) + ": " + Lower1(ec.message())};
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  // Prefer h2, then http/1.1.
  for (std::string_view want : {std::string_view("\x02h2", 3), std::string_view("\x08http/1.1", 9)}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len + 1 == want.size() && std::memcmp(in + i, want.data(), want.size()) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Until the first request head: the head limit, or the read limit if that is shorter.
std::chrono::milliseconds FirstHeadLimit(const ServerOptions& o) {
  std::chrono::milliseconds d{0};
  for (auto t : {o.read_timeout, o.read_header_timeout})
    if (t.count() > 0 && (d.count() == 0 || t < d)) d = t;
  return d.count() > 0 ? d : std::chrono::milliseconds(std::chrono::seconds(60));
}

asio::awaitable<void> Sniff(std::shared_ptr<Server::Impl> srv, tcp::socket sock, std::shared_ptr<PeerSlot> slot) {
  PlainStream s(std::move(sock));
  std::string buf;
  if (!srv->opts.h2c) {
    Server::Impl::handoff_slot = std::move(slot);
    StartH1(std::move(srv), std::move(s), {});
    co_return;
  }
  s.expires_after(FirstHeadLimit(srv->opts));
  char tmp[4096];
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buf.append(tmp, n);
    std::size_t k = std::min(buf.size(), kPreface.size());
    if (buf.compare(0, k, kPreface.substr(0, k)) != 0) break;  // not HTTP/2
    if (buf.size() >= kPreface.size()) {
      s.expires_never();
      Server::Impl::handoff_slot = std::move(slot);
      StartH2(std::move(srv), std::move(s), std::move(buf), nullptr, {});
      co_return;
    }
  }
  s.expires_never();
  Server::Impl::handoff_slot = std::move(slot);
  StartH1(std::move(srv), std::move(s), std::move(buf));
}

asio::awaitable<void> Handshake(std::shared_ptr<Server::Impl> srv, tcp::socket sock, std::shared_ptr<PeerSlot> slot) {
  TlsStream s(PlainStream(std::move(sock)), *srv->tls);
  boost::beast::get_lowest_layer(s).expires_after(FirstHeadLimit(srv->opts));
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  boost::beast::get_lowest_layer(s).expires_never();
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  Server::Impl::handoff_slot = std::move(slot);
  if (len == 2 && std::memcmp(proto, "h2", 2) == 0)
    StartH2(std::move(srv), std::move(s), {});
  else
    StartH1(std::move(srv), std::move(s), {});
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::Impl> srv) {
  acceptx::Backoff backoff(co_await asio::this_coro::executor);
  while (true) {
    auto& loop = *srv->loops[srv->next_loop++ % srv->loops.size()];
    auto [ec, sock] = co_await srv->acceptor->async_accept(loop, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (srv->shutting_down) co_return;
      bool first = backoff.Delay().count() == 0;
      if (!co_await backoff.Failed(*srv->acceptor, ec) || srv->shutting_down) co_return;
      if (first) std::fprintf(stderr, "http: Accept error: %s; retrying\n", ec.message().c_str());
      continue;
    }
    backoff.Succeeded();
    if (srv->shutting_down) co_return;
    boost::system::error_code pe;
    auto peer = sock.remote_endpoint(pe);
    if (pe) continue;  // gone already
    auto slot = srv->TakePeerSlot(peer);
    if (!slot) continue;  // this peer holds its cap: the socket closes here
    // Child processes (media tools) must not inherit connections.
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    auto ex = sock.get_executor();
    if (srv->tls)
      asio::co_spawn(ex, Handshake(srv, std::move(sock), std::move(slot)), LogEscaped);
    else
      asio::co_spawn(ex, Sniff(srv, std::move(sock), std::move(slot)), LogEscaped);
  }
}

// "host:port", ":port", "[v6]:port".
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";
  return true;
}
}  // namespace

void LogEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "http: connection ended by an error: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "http: connection ended by an error\n");
  }
}

const std::error_category& Category() {
  static Cat c;
  return c;
}
bool IsServerClosed(const Error& e) { return e.code() == make_error_code(Errc::server_closed); }

std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return "Status";
}

std::string HttpDateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

bool BodyAllowed(int s) { return !(s >= 100 && s < 200) && s != 204 && s != 304; }

void SniffContentType(BufferedWriter& w) {
  if (w.BodySize() == 0 || w.header.Has("Content-Type")) return;
  char head[512];
  std::string_view b = w.BodyView().substr(0, 512);
  if (w.file) {
    ssize_t n = ::pread(w.file->fd, head, std::min<std::uint64_t>(sizeof head, w.file->len), static_cast<off_t>(w.file->offset));
    b = std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::size_t i = b.find_first_not_of(" \t\r\n");
  std::string_view t = i == std::string_view::npos ? std::string_view{} : b.substr(i);
  auto starts = [&](std::string_view p) { return t.size() >= p.size() && EqualFold(t.substr(0, p.size()), p); };
  if (starts("<!DOCTYPE HTML") || starts("<html") || starts("<head") || starts("<body")) {
    w.header.Set("Content-Type", "text/html; charset=utf-8");
    return;
  }
  for (unsigned char c : b)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) || c == 0x7f) {
      w.header.Set("Content-Type", "application/octet-stream");
      return;
    }
  w.header.Set("Content-Type", "text/plain; charset=utf-8");
}

void FillRemote(Request& r, const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  r.remote_ip = a.to_string();
  r.remote_addr = (a.is_v6() ? "[" + r.remote_ip + "]" : r.remote_ip) + ":" + std::to_string(ep.port());
}

std::shared_ptr<PeerSlot> Server::Impl::TakePeerSlot(const tcp::endpoint& peer) {
  auto a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string ip = a.to_string();
  std::lock_guard lk(mu);
  auto& n = per_peer[ip];
  if (opts.max_conns_per_peer > 0 && n >= opts.max_conns_per_peer) return nullptr;
  ++n;
  return std::shared_ptr<PeerSlot>(new PeerSlot{shared_from_this(), std::move(ip)});
}

PeerSlot::~PeerSlot() {
  std::lock_guard lk(srv->mu);
  auto it = srv->per_peer.find(ip);
  if (it != srv->per_peer.end() && --it->second == 0) srv->per_peer.erase(it);
}

std::uint64_t Server::Impl::Register(const std::shared_ptr<ConnBase>& c) {
  if (handoff_slot) c->peer_slot = std::move(handoff_slot);
  std::lock_guard lk(mu);
  std::uint64_t id = ++next_conn_id;
  conns.emplace(id, c);
  return id;
}

void Server::Impl::Unregister(std::uint64_t id) {
  {
    std::lock_guard lk(mu);
    conns.erase(id);
  }
  cv.notify_all();
}

std::size_t Server::Impl::ConnCount() {
  std::lock_guard lk(mu);
  return conns.size();
}

void Server::Impl::RunHandler(asio::any_io_executor loop, std::shared_ptr<Request> req, std::shared_ptr<BufferedWriter> w,
                              std::move_only_function<void()> done, bool on_loop) {
  auto run = [self = shared_from_this(), req, w] {
    try {
      if (self->opts.handler)
        self->opts.handler(*req, *w);
      else
        w->status = 404;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: panic serving %s: %s\n", req->remote_addr.c_str(), e.what());
      if (!w->Written()) w->status = 500;
      w->close_after = true;
    } catch (...) {
      std::fprintf(stderr, "http: panic serving %s\n", req->remote_addr.c_str());
      if (!w->Written()) w->status = 500;
      w->close_after = true;
    }
  };
  if (!pool || on_loop) {
    run();
    done();
    return;
  }
  // A handler on the pool may defer its answer: the connection then waits for finish, which
  // may come before or after the handler returned; whichever is last posts done.
  auto d = std::make_shared<Deferral>();
  d->loop = loop;
  std::weak_ptr<Impl> wi = shared_from_this();
  std::weak_ptr<BufferedWriter> ww = w;
  w->on_defer = [d, wi, ww]() -> DeferredAnswer {
    {
      std::lock_guard lk(d->mu);
      d->deferred = true;
    }
    return {ww.lock(), [d, wi] {
              auto im = wi.lock();
              if (!im) return;  // the loops are gone: what waited was released with them
              std::lock_guard lk(im->mu);
              std::lock_guard dl(d->mu);
              if (d->finished) return;
              d->finished = true;
              if (!d->done) return;  // the handler has not returned yet: it posts done
              im->deferrals.erase(d);
              asio::post(d->loop, std::move(d->done));
            }};
  };
  pool->Submit([self = shared_from_this(), run = std::move(run), loop, done = std::move(done), d, w]() mutable {
    run();
    {
      std::lock_guard lk(self->mu);
      std::lock_guard dl(d->mu);
      if (d->deferred && !d->finished) {
        d->done = std::move(done);
        self->deferrals.insert(d);
        return;
      }
    }
    w->on_defer = nullptr;
    asio::post(loop, std::move(done));
  });
}

void Server::Impl::ReleaseDeferrals() {
  std::lock_guard lk(mu);
  for (const auto& d : deferrals) {
    std::lock_guard dl(d->mu);
    d->finished = true;
    if (d->done) asio::post(d->loop, std::move(d->done));
  }
  deferrals.clear();
}

Server::Server(ServerOptions opts) : opts_(std::move(opts)), impl_(std::make_shared<Impl>()) {}

Server::~Server() {
  Close();
  auto& im = *impl_;
  {
    std::unique_lock lk(im.mu);
    im.cv.wait(lk, [&] { return !im.serving; });
  }
  // Tear down in dependency order: handlers still running post to the loops, the loops hold
  // what is left of the connections.
  im.acceptor.reset();
  im.pool.reset();
  im.ReleaseDeferrals();
  im.loops.clear();
}

Error Server::Listen() {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.closed) return {make_error_code(Errc::server_closed), "http: Server closed"};
    if (im.listening) return {};
  }
  im.opts = opts_;
  int n = opts_.loops < 1 ? 1 : opts_.loops;
  for (int i = 0; i < n; ++i) im.loops.push_back(std::make_unique<asio::io_context>(1));
  if (opts_.handler_threads > 0) im.pool = std::make_unique<HandlerPool>(opts_.handler_threads);

  std::string host, port;
  if (!SplitHostPort(opts_.addr, host, port))
    return {std::make_error_code(std::errc::invalid_argument), "listen tcp " + opts_.addr + ": missing port in address"};
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), 0);
    dual = true;
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(*im.loops[0]);
      auto r = res.resolve(host, port, ec);
      if (ec || r.empty()) return SysErr("lookup " + host, opts_.addr, ec ? ec : asio::error::host_not_found);
      addr = r.begin()->endpoint().address();
    }
    ep = tcp::endpoint(addr, 0);
  }
  unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
  if (p > 65535 || port.find_first_not_of("0123456789") != std::string::npos)
    return {std::make_error_code(std::errc::invalid_argument), "listen tcp " + opts_.addr + ": invalid port"};
  ep.port(static_cast<unsigned short>(p));

  auto acc = std::make_unique<tcp::acceptor>(*im.loops[0]);
  acc->open(ep.protocol(), ec);
  if (ec && dual) {  // no IPv6 on this host
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    dual = false;
    ec.clear();
    acc->open(ep.protocol(), ec);
  }
  if (ec) return SysErr("socket", opts_.addr, ec);
  acceptx::KeepReserve();
  // A child process holding the listener would keep the port open after Shutdown.
  ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (dual) acc->set_option(asio::ip::v6_only(false), ec);
  acc->bind(ep, ec);
  if (ec) return SysErr("bind", opts_.addr, ec);
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return SysErr("listen", opts_.addr, ec);
  im.port = acc->local_endpoint().port();
  im.acceptor = std::move(acc);
  std::lock_guard lk(im.mu);
  im.listening = true;
  return {};
}

Error Server::ListenTLS(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                   asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return {make_error_code(Errc::tls_config), "open " + cert_file + ": " + Lower1(ec.message())};
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return {make_error_code(Errc::tls_config), "tls: failed to find any PEM data in key input " + key_file + ": " + ec.message()};
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), AlpnSelect, nullptr);
  impl_->tls = std::move(ctx);
  return Listen();
}

Error Server::Serve() {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.closed || !im.listening) return {make_error_code(Errc::server_closed), "http: Server closed"};
    if (im.serving) return {make_error_code(std::errc::device_or_resource_busy), "http: already serving"};
    im.serving = true;
  }
  asio::co_spawn(*im.loops[0], AcceptLoop(impl_), asio::detached);
  for (auto& l : im.loops)
    im.threads.emplace_back([ctx = l.get()] {
      auto guard = asio::make_work_guard(*ctx);
      // A handler that throws ends what it served, never the loop (and with it the process).
      while (true) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: handler ended by an error: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "http: handler ended by an error\n");
        }
      }
    });
  {
    std::unique_lock lk(im.mu);
    im.cv.wait(lk, [&] { return im.closed; });
  }
  for (auto& l : im.loops) l->stop();
  for (auto& t : im.threads)
    if (t.joinable()) t.join();
  im.threads.clear();
  {
    std::lock_guard lk(im.mu);
    im.serving = false;
  }
  im.cv.notify_all();
  return {make_error_code(Errc::server_closed), "http: Server closed"};
}

Error Server::ListenAndServe() {
  if (auto e = Listen()) return e;
  return Serve();
}

Error Server::ListenAndServeTLS(const std::string& cert_file, const std::string& key_file) {
  if (auto e = ListenTLS(cert_file, key_file)) return e;
  return Serve();
}

Error Server::Shutdown(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  std::vector<std::shared_ptr<ConnBase>> conns;
  {
    std::lock_guard lk(im.mu);
    if (im.closed) return {};
    if (!im.listening) {
      im.closed = true;
      im.cv.notify_all();
      return {};
    }
    for (auto& [id, w] : im.conns)
      if (auto c = w.lock()) conns.push_back(std::move(c));
  }
  im.shutting_down = true;
  if (im.acceptor) asio::post(*im.loops[0], [a = im.acceptor.get()] {
      boost::system::error_code ec;
      a->close(ec);
    });
  for (auto& c : conns) c->BeginShutdown();
  conns.clear();
  bool done;
  {
    std::unique_lock lk(im.mu);
    done = im.cv.wait_for(lk, timeout, [&] { return im.conns.empty() || im.closed; });
  }
  Close();
  if (!done) return {make_error_code(Errc::deadline_exceeded), "context deadline exceeded"};
  return {};
}

void Server::Close() {
  auto& im = *impl_;
  std::vector<std::shared_ptr<ConnBase>> conns;
  {
    std::lock_guard lk(im.mu);
    if (im.closed && im.conns.empty()) return;
    im.closed = true;
    for (auto& [id, w] : im.conns)
      if (auto c = w.lock()) conns.push_back(std::move(c));
  }
  im.shutting_down = true;
  if (im.acceptor && !im.loops.empty()) asio::post(*im.loops[0], [a = im.acceptor.get()] {
      boost::system::error_code ec;
      a->close(ec);
    });
  for (auto& c : conns) c->ForceClose();
  im.cv.notify_all();
}

std::uint16_t Server::Port() const { return impl_->port; }

void Server::PostEachLoop(const std::function<void()>& fn) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  if (!im.serving || im.closed) return;
  for (auto& l : im.loops) asio::post(*l, fn);
}

}  // namespace http
