#include "vidadedav/pkg/logic/http_serve.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "platform/http/router.h"
#include "vidadedav/pkg/base/httpsub/http_server_manager.h"
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/httpflv/sub_session.h"
#include "vidadedav/pkg/httpfmp4/sub_session.h"
#include "vidadedav/pkg/httpts/sub_session.h"

namespace logic {

namespace asio = boost::asio;

namespace {

std::string ErrStr(const vornikerrors::Error& e) { return e ? e.Text() : "<nil>"; }

// The descriptor as a socket of the session's loop.
std::optional<asio::ip::tcp::socket> AdoptSocket(const asio::any_io_executor& ex, http::HijackedConn& hc) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(hc.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  asio::ip::tcp proto = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(proto, hc.Fd(), ec);
  if (ec) return std::nullopt;
  hc.Release();
  return sock;
}

// A taken-over connection that gets no session still gets an answer, then is closed.
void RefuseTakenOver(http::HijackedConn& hc, int status, std::string_view text) {
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, text);
  (void)!::send(hc.Fd(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(hc.Fd(), SHUT_RDWR);
}

// One of the three player forms: its constructor and the observer's operations.
template <class S>
struct Form {
  const char* name;
  std::expected<std::shared_ptr<S>, vornikerrors::Error> (*make)(asio::ip::tcp::socket, bool, std::string,
                                                                 base::UrlContext);
  vornikerrors::Error (IHttpServerHandlerObserver::*onNew)(const std::shared_ptr<S>&);
  void (IHttpServerHandlerObserver::*onDel)(const std::shared_ptr<S>&);
};

const Form<httpflv::SubSession> kFlv{"httpflv", &httpflv::NewSubSession, &IHttpServerHandlerObserver::OnNewHttpflvSubSession,
                                     &IHttpServerHandlerObserver::OnDelHttpflvSubSession};
const Form<httpts::SubSession> kTs{"httpts", &httpts::NewSubSession, &IHttpServerHandlerObserver::OnNewHttptsSubSession,
                                   &IHttpServerHandlerObserver::OnDelHttptsSubSession};
const Form<httpfmp4::SubSession> kFmp4{"httpfmp4", &httpfmp4::NewSubSession,
                                       &IHttpServerHandlerObserver::OnNewHttpFmp4SubSession,
                                       &IHttpServerHandlerObserver::OnDelHttpFmp4SubSession};

// Waits for the player's single read (or the session's disposal), then ends the session.
template <class S>
asio::awaitable<void> WaitSession(Form<S> form, std::shared_ptr<S> session, IHttpServerHandlerObserver* observer,
                                  bool clientSpokeFirst) {
  vornikerrors::Error err;
  if (!clientSpokeFirst) err = co_await session->RunLoop();
  base::Log().Debugf("[{}] {} sub session loop done. err={}", session->UniqueKey(), form.name, ErrStr(err));
  (observer->*form.onDel)(session);
  session->Dispose();
}

template <class S>
void Serve(const Form<S>& form, asio::any_io_executor ex, asio::ip::tcp::socket sock, bool isWebSocket,
           std::string wsKey, const base::UrlContext& ctx, bool spokeFirst, IHttpServerHandlerObserver* observer) {
  auto made = form.make(std::move(sock), isWebSocket, std::move(wsKey), ctx);
  if (!made) {
    base::Log().Warnf("new {} sub session failed. err={}", form.name, ErrStr(made.error()));
    return;
  }
  auto session = std::move(*made);
  base::Log().Debugf("[{}] new {} sub session. url={}", session->UniqueKey(), form.name, ctx.RawUrlWithoutUserInfo);
  if (auto err = (observer->*form.onNew)(session)) {
    base::Log().Infof("[{}] dispose by observer. err={}", session->UniqueKey(), err.Text());
    session->Dispose();
    return;
  }
  asio::co_spawn(ex, WaitSession(form, session, observer, spokeFirst), [](std::exception_ptr e) { base::RecoverFrom(e); });
}

}  // namespace

bool IsWebSocketUpgrade(const http::Request& req) {
  return req.header.Get("Connection").find("Upgrade") != std::string_view::npos &&
         req.header.Get("Upgrade") == "websocket";
}

void HttpServerHandler::ServeSubSession(http::ResponseWriter& w, http::Request& req) {
  auto parsed = base::ParseUrl(base::ParseHttpRequest(req.tls, req.host, req.target), 80);
  if (parsed.err) {
    base::Log().Errorf("parse url. err={}", ErrStr(parsed.err));
    return;
  }
  if (req.proto != "HTTP/1.0" && req.proto != "HTTP/1.1") {
    // Players over HTTP/2 are not served yet: the client gets the server's empty reply.
    base::Log().Warnf("http sub session over {} not supported. url={}", req.proto, parsed.ctx.RawUrlWithoutUserInfo);
    return;
  }
  auto hc = w.Hijack();
  if (!hc) {
    base::Log().Errorf("hijack failed. err={}", hc.error().message());
    return;
  }
  bool isWebSocket = IsWebSocketUpgrade(req);
  std::string wsKey = isWebSocket ? std::string(req.header.Get("Sec-WebSocket-Key")) : std::string();
  const std::string& item = parsed.ctx.LastItemOfPath;

  int form = item.ends_with(".flv") ? 0 : item.ends_with(".ts") ? 1 : item.ends_with(".mp4") ? 2 : -1;
  if (form < 0) {
    RefuseTakenOver(*hc, 404, "Not Found");
    return;
  }
  auto ex = pick_();
  auto sock = AdoptSocket(ex, *hc);
  if (!sock) {
    base::Log().Errorf("hijack failed. err={}", "cannot adopt the connection");
    return;
  }
  // Bytes that came after the request mean the player already spoke: it ends at once.
  bool spokeFirst = !hc->buffered.empty();
  switch (form) {
    case 0: Serve(kFlv, ex, std::move(*sock), isWebSocket, std::move(wsKey), parsed.ctx, spokeFirst, observer_); break;
    case 1: Serve(kTs, ex, std::move(*sock), isWebSocket, std::move(wsKey), parsed.ctx, spokeFirst, observer_); break;
    default: Serve(kFmp4, ex, std::move(*sock), isWebSocket, std::move(wsKey), parsed.ctx, spokeFirst, observer_); break;
  }
}

vornikerrors::Error StreamRouteRegistry::AddHandler(std::string_view method, std::string_view pattern,
                                                    std::string_view kind, const Handler& h, http::Router& engine) {
  std::string key = fmt::format("{}{}{}", static_cast<const void*>(&engine), method, pattern);
  auto it = routes_.find(key);
  if (it != routes_.end()) {
    if (it->second == kind) return {};
    return base::ErrHttpMultipleRegistrations;
  }
  routes_[key] = std::string(kind);
  if (method == "GET" || method == "POST" || method == "DELETE") {
    engine.Handle(method, pattern, [h](http::Context& c) { h(c.Writer(), c.Req()); });
  }
  return {};
}

}  // namespace logic
