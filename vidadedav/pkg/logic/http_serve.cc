/*
 * Turns a player's request for a continuous stream into a media session that outlives the request
 * handler. ServeSubSession chooses the form from the path, TakePlayerConn detaches the transport
 * from the HTTP server, and Serve builds the session and offers it to the observer. WaitSession
 * then leaves a hangup callback on the session's own loop, and that callback ends the session.
 * Once the transport is taken, the response writer is no longer used, so any HTTP status has to be
 * decided before that step. StreamRouteRegistry is separate: it binds handlers to router engines
 * and settles repeated registrations.
 */
#include "vidadedav/pkg/logic/http_serve.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "platform/http/router.h"
#include "platform/http/taken_stream.h"
#include "vidadedav/pkg/base/httpsub/http_server_manager.h"
#include "vidadedav/pkg/base/httpsub/http_sub_common.h"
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
  // assign() below needs the protocol of the existing descriptor, so the family is read back from
  // the socket's local address. AF_INET6 gives v6, anything else is taken as v4.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(hc.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  asio::ip::tcp proto = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(proto, hc.Fd(), ec);
  if (ec) return std::nullopt;
  // Ownership moves only here, after assign() has succeeded. Releasing earlier would leave the
  // descriptor without an owner on the error return, and not releasing would leave two owners of
  // one descriptor.
  hc.Release();
  return sock;
}

// A stream taken from the HTTP server (TLS, HTTP/2) under the connection wrapper.
class TakenStreamAdapter final : public connection::Stream {
 public:
  explicit TakenStreamAdapter(std::shared_ptr<http::TakenStream> s) : s_(std::move(s)) {}
  // Dropping the wrapper also ends the stream, so Close() may reach the same stream twice: once by
  // an explicit call and again from here.
  ~TakenStreamAdapter() override { s_->Close(); }
  asio::any_io_executor executor() override { return s_->Executor(); }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(asio::mutable_buffer b,
                                                                         asio::cancellation_slot sl) override {
    return s_->ReadSome(b, sl);
  }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> WriteSome(std::span<const asio::const_buffer> b,
                                                                          asio::cancellation_slot sl) override {
    return s_->WriteSome(b, sl);
  }
  void Close() override { s_->Close(); }
  bool IsTcp() const override { return false; }
  // A taken stream offers no socket buffers to size, so callers must accept this error as a normal
  // answer.
  boost::system::error_code SetRecvBuf(int) override { return asio::error::operation_not_supported; }
  boost::system::error_code SetSendBuf(int) override { return asio::error::operation_not_supported; }
  std::string Local() const override { return s_->Local(); }
  std::string Remote() const override { return s_->Remote(); }

 private:
  std::shared_ptr<http::TakenStream> s_;
};

// One of the three player forms: its constructor, the type of its body and the observer's
// operations.
template <class S>
struct Form {
  const char* name;
  const char* contentType;
  // Arguments are the connection, whether the player speaks WebSocket, its WebSocket key (empty
  // otherwise) and the parsed URL. The connection is passed by value, so it is consumed even when
  // the result is an error.
  std::expected<std::shared_ptr<S>, vornikerrors::Error> (*make)(base::HttpSubConn, bool, std::string,
                                                                 base::UrlContext);
  vornikerrors::Error (IHttpServerHandlerObserver::*onNew)(const std::shared_ptr<S>&);
  void (IHttpServerHandlerObserver::*onDel)(const std::shared_ptr<S>&);
};

const Form<httpflv::SubSession> kFlv{"httpflv", "video/x-flv", &httpflv::NewSubSession,
                                     &IHttpServerHandlerObserver::OnNewHttpflvSubSession,
                                     &IHttpServerHandlerObserver::OnDelHttpflvSubSession};
const Form<httpts::SubSession> kTs{"httpts", "video/mp2t", &httpts::NewSubSession,
                                   &IHttpServerHandlerObserver::OnNewHttptsSubSession,
                                   &IHttpServerHandlerObserver::OnDelHttptsSubSession};
const Form<httpfmp4::SubSession> kFmp4{"httpfmp4", "video/mp4", &httpfmp4::NewSubSession,
                                       &IHttpServerHandlerObserver::OnNewHttpFmp4SubSession,
                                       &IHttpServerHandlerObserver::OnDelHttpFmp4SubSession};

// Waits for the player to go (or the session's disposal), then ends the session. A watching
// player holds one pending wait on its socket here, no coroutine.
template <class S>
void WaitSession(Form<S> form, std::shared_ptr<S> session, IHttpServerHandlerObserver* observer) {
  // The raw pointer is needed because the shared one moves into the callback in the same call.
  // From then on the callback's share keeps the session alive until the hangup is reported; form
  // is copied, being only a few pointers.
  S* s = session.get();
  s->WatchHangup([form, session = std::move(session), observer](vornikerrors::Error err) {
    base::RunSafe([&] {
      base::Log().Debugf("[{}] {} sub session loop done. err={}", session->UniqueKey(), form.name, ErrStr(err));
      (observer->*form.onDel)(session);
      // Disposal follows onDel, so the observer removes a session that has not been disposed here
      // yet.
      session->Dispose();
    });
  });
}

template <class S>
void Serve(const Form<S>& form, base::HttpSubConn conn, bool isWebSocket, std::string wsKey, const base::UrlContext& ctx,
           IHttpServerHandlerObserver* observer) {
  auto made = form.make(std::move(conn), isWebSocket, std::move(wsKey), ctx);
  if (!made) {
    base::Log().Warnf("new {} sub session failed. err={}", form.name, ErrStr(made.error()));
    return;
  }
  auto session = std::move(*made);
  base::Log().Debugf("[{}] new {} sub session. url={}", session->UniqueKey(), form.name, ctx.RawUrlWithoutUserInfo);
  // The observer hears of the session before any hangup wait exists, so onDel cannot come ahead of
  // onNew. A refused session is disposed at once and gets no onDel, hence an observer that returns
  // an error must not keep the session registered.
  if (auto err = (observer->*form.onNew)(session)) {
    base::Log().Infof("[{}] dispose by observer. err={}", session->UniqueKey(), err.Text());
    session->Dispose();
    return;
  }
  // Read before the lambda takes the session: argument evaluation order is unspecified, so
  // fetching the executor inside the dispatch call could use an emptied pointer. dispatch() runs
  // the lambda inline if this thread is already in that loop and queues it otherwise, so the wait
  // always starts on the session's loop. The observer is held as a plain pointer and must outlive
  // the sessions.
  auto ex = session->Conn()->GetExecutor();
  asio::dispatch(ex, [form, session = std::move(session), observer]() mutable {
    WaitSession(form, std::move(session), observer);
  });
}

// The player's transport. Plain HTTP/1.x: the connection's descriptor moves to a loop of
// the stream server (what came after the request is read first). TLS and HTTP/2: the
// answer is taken as a stream that stays on the HTTP server's loop; on HTTP/2 its head
// (the player reply's fields) goes out with the take-over.
std::optional<base::HttpSubConn> TakePlayerConn(http::ResponseWriter& w, const http::Request& req, const char* contentType,
                                                 const HttpServerHandler::ExecutorPicker& pick) {
  bool h1 = req.proto == "HTTP/1.0" || req.proto == "HTTP/1.1";
  if (PlayerTakesConnAtOnce(req)) {
    auto hc = w.Hijack();
    if (!hc) {
      base::Log().Errorf("hijack failed. err={}", hc.error().message());
      return std::nullopt;
    }
    auto sock = AdoptSocket(pick(), *hc);
    if (!sock) {
      base::Log().Errorf("hijack failed. err={}", "cannot adopt the connection");
      return std::nullopt;
    }
    // Bytes the HTTP server had already read past the request are put in front of the socket,
    // otherwise the session would lose the start of what the player sent next.
    return base::HttpSubConn(connection::WithPrefix(connection::NewTcpStream(std::move(*sock)), std::move(hc->buffered)),
                             false);
  }
  // Only HTTP/2 gets its reply fields here, and they must be set before the header is written and
  // the stream taken. For HTTP/1.x over TLS nothing is written at this point.
  if (!h1) {
    for (const auto& [k, v] : base::HttpSubReplyFields(contentType)) w.Headers().Set(k, v);
    w.WriteHeader(200);
  }
  auto ts = w.TakeStream();
  if (!ts) {
    base::Log().Errorf("take stream failed. proto={}, err={}", req.proto, ts.error().message());
    return std::nullopt;
  }
  // Asked before the stream moves into the adapter, since *ts is empty afterwards.
  bool rawHead = (*ts)->RawHead();
  return base::HttpSubConn(std::make_unique<TakenStreamAdapter>(std::move(*ts)), !rawHead);
}

}  // namespace

bool IsWebSocketUpgrade(const http::Request& req) {
  return req.header.Get("Connection").find("Upgrade") != std::string_view::npos &&
         req.header.Get("Upgrade") == "websocket";
}

bool PlayerTakesConnAtOnce(const http::Request& req) {
  return !req.tls && (req.proto == "HTTP/1.1" || req.proto == "HTTP/1.0");
}

void HttpServerHandler::ServeSubSession(http::ResponseWriter& w, http::Request& req) {
  auto parsed = base::ParseUrl(base::ParseHttpRequest(req.tls, req.host, req.target), 80);
  if (parsed.err) {
    base::Log().Errorf("parse url. err={}", ErrStr(parsed.err));
    return;
  }
  const std::string& item = parsed.ctx.LastItemOfPath;
  // For example "cam1.flv" gives 0, "cam1.ts" 1, "cam1.mp4" 2 and "cam1.m3u8" -1. The match is
  // case-sensitive, so "cam1.FLV" also gives -1.
  int form = item.ends_with(".flv") ? 0 : item.ends_with(".ts") ? 1 : item.ends_with(".mp4") ? 2 : -1;
  if (form < 0) {
    w.WriteHeader(404);
    return;
  }
  bool isWebSocket = IsWebSocketUpgrade(req);
  std::string wsKey = isWebSocket ? std::string(req.header.Get("Sec-WebSocket-Key")) : std::string();
  // The content type is needed before a session exists, because on HTTP/2 the reply head leaves
  // during the take-over.
  const char* type = form == 0 ? kFlv.contentType : form == 1 ? kTs.contentType : kFmp4.contentType;
  auto conn = TakePlayerConn(w, req, type, pick_);
  if (!conn) return;
  // Each form is a different template type, so the number is turned into a type here. The default
  // branch can only be 2, as negative values have already returned.
  switch (form) {
    case 0: Serve(kFlv, std::move(*conn), isWebSocket, std::move(wsKey), parsed.ctx, observer_); break;
    case 1: Serve(kTs, std::move(*conn), isWebSocket, std::move(wsKey), parsed.ctx, observer_); break;
    default: Serve(kFmp4, std::move(*conn), isWebSocket, std::move(wsKey), parsed.ctx, observer_); break;
  }
}

vornikerrors::Error StreamRouteRegistry::AddHandler(std::string_view method, std::string_view pattern,
                                                    std::string_view kind, const Handler& h, http::Router& engine,
                                                    std::function<bool(const http::Request&)> onLoop) {
  // The engine's address is part of the key, so the same method and pattern can be registered once
  // on the plain engine and once on the TLS one.
  std::string key = fmt::format("{}{}{}", static_cast<const void*>(&engine), method, pattern);
  auto it = routes_.find(key);
  if (it != routes_.end()) {
    // Registering "sub" twice for one key succeeds and keeps the first handler and its onLoop;
    // "hls" on that key is then refused.
    if (it->second == kind) return {};
    return base::ErrHttpMultipleRegistrations;
  }
  routes_[key] = std::string(kind);
  if (method == "GET" || method == "POST" || method == "DELETE") {
    // h is copied into the route because the caller's reference may be gone by the time a request
    // arrives.
    engine.Handle(method, pattern, [h](http::Context& c) { h(c.Writer(), c.Req()); });
    if (onLoop) engine.OnLoop(method, pattern, std::move(onLoop));
  }
  return {};
}

}  // namespace logic
