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

// Waits for the player's single read (or the session's disposal), then ends the session.
asio::awaitable<void> WaitFlvSession(std::shared_ptr<httpflv::SubSession> session, IHttpServerHandlerObserver* observer,
                                     bool clientSpokeFirst) {
  vornikerrors::Error err;
  if (!clientSpokeFirst) err = co_await session->RunLoop();
  base::Log().Debugf("[{}] httpflv sub session loop done. err={}", session->UniqueKey(), ErrStr(err));
  observer->OnDelHttpflvSubSession(session);
  session->Dispose();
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

  if (!item.ends_with(".flv")) {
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
  auto made = httpflv::NewSubSession(std::move(*sock), isWebSocket, std::move(wsKey), parsed.ctx);
  if (!made) {
    base::Log().Warnf("new httpflv sub session failed. err={}", ErrStr(made.error()));
    return;
  }
  auto session = std::move(*made);
  base::Log().Debugf("[{}] new httpflv sub session. url={}", session->UniqueKey(), parsed.ctx.RawUrlWithoutUserInfo);
  if (auto err = observer_->OnNewHttpflvSubSession(session)) {
    base::Log().Infof("[{}] dispose by observer. err={}", session->UniqueKey(), err.Text());
    session->Dispose();
    return;
  }
  auto sessionEx = session->Conn()->GetExecutor();
  asio::co_spawn(sessionEx, WaitFlvSession(session, observer_, spokeFirst),
                 [](std::exception_ptr e) { base::RecoverFrom(e); });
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
