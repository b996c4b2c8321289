/*
 * Turns an HTTP/1.1 upgrade request into a Beast websocket over a connection taken from the HTTP
 * server, plain or TLS. Upgrade checks the request, rebuilds it for Beast and holds the connection
 * as a TakenStream, which Layer adapts to the asynchronous calls Beast makes. Accept, Read, Write
 * and Close each spawn a coroutine on the connection's executor with its own reference to Impl, so
 * the flags change there alone and work under way outlives the Conn. Accept has to succeed before
 * a read or write can, and closing is one-way.
 */
#include "lib/pkg/wsock/wsock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <span>

#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"
#include "platform/http/response_writer.h"
#include "platform/http/taken_stream.h"

namespace wsock {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Result = http::TakenStream::Result;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Counts Impl objects rather than Conn objects, so a socket still finishing its close after its
// Conn is gone counts too.
std::atomic<std::size_t> g_open{0};

void LogEnd(std::string_view what, std::exception_ptr e) {
  if (e) slog::Error(std::string(what), slog::String("err", conc::ExceptionText(e)));
}

}  // namespace

namespace detail {

// A hijacked plain socket as a taken stream: first the bytes the server read past the request.
class SocketStream final : public http::TakenStream, public std::enable_shared_from_this<SocketStream> {
 public:
  SocketStream(asio::ip::tcp::socket s, std::string rest) : s_(std::move(s)), rest_(std::move(rest)) {}
  asio::any_io_executor Executor() override { return s_.get_executor(); }
  // Hands out the bytes left over from the request before touching the socket; a frame sent right
  // behind the request would be lost otherwise. With 10 bytes left and a 4-byte buffer, three
  // calls give 4, 4 and 2, and the fourth reads the socket.
  asio::awaitable<Result> ReadSome(asio::mutable_buffer b, asio::cancellation_slot sl) override {
    if (off_ < rest_.size()) {
      std::size_t n = asio::buffer_copy(b, asio::buffer(rest_.data() + off_, rest_.size() - off_));
      off_ += n;
      if (off_ == rest_.size()) std::string().swap(rest_), off_ = 0;
      co_return Result{error_code(), n};
    }
    co_return co_await s_.async_read_some(b, asio::bind_cancellation_slot(sl, kAwait));
  }
  asio::awaitable<Result> WriteSome(std::span<const asio::const_buffer> b, asio::cancellation_slot sl) override {
    co_return co_await s_.async_write_some(b, asio::bind_cancellation_slot(sl, kAwait));
  }
  // Dispatched to the socket's executor because a socket must not be used from two threads at
  // once; self keeps the object alive until then. Pending reads and writes complete with an error.
  void Close() override {
    asio::dispatch(s_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->s_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->s_.close(ignored);
    });
  }
  std::string Local() const override { return Text(false); }
  std::string Remote() const override { return Text(true); }
  bool RawHead() const override { return true; }

 private:
  // IPv6 addresses get brackets to set the port apart, as in "[::1]:8080". A closed socket has no
  // endpoint and gives an empty string.
  std::string Text(bool remote) const {
    error_code ec;
    auto ep = remote ? s_.remote_endpoint(ec) : s_.local_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
  }
  asio::ip::tcp::socket s_;
  std::string rest_;
  std::size_t off_ = 0;
};

// The operation of a taken stream, completed like an Asio operation.
template <class Handler>
void Complete(const std::shared_ptr<http::TakenStream>& s, asio::awaitable<Result> op, Handler&& h) {
  // The operation runs on the stream's executor, the handler on its own associated one if it has
  // one. keep holds the stream until completion, since a member coroutine itself holds only a raw
  // this.
  auto ex = asio::get_associated_executor(h, s->Executor());
  asio::co_spawn(s->Executor(), std::move(op),
                 asio::bind_executor(ex, [h = std::forward<Handler>(h), keep = s](std::exception_ptr e, Result r) mutable {
                   auto [ec, n] = r;
                   // An operation that threw may leave no error in r; without this Beast would
                   // take it for a successful transfer.
                   if (e && !ec) ec = asio::error::connection_aborted;
                   std::move(h)(ec, n);
                 }));
}

// The array is taken by value so that it lives in this coroutine's frame: WriteSome gets only a
// span, which must stay valid until the write ends.
asio::awaitable<Result> Gather(std::shared_ptr<http::TakenStream> s, std::array<asio::const_buffer, 8> b, std::size_t n,
                               asio::cancellation_slot sl) {
  co_return co_await s->WriteSome(std::span<const asio::const_buffer>(b.data(), n), sl);
}

// Beast's next layer over a taken stream.
class Layer {
 public:
  using executor_type = asio::any_io_executor;
  explicit Layer(std::shared_ptr<http::TakenStream> s) : s_(std::move(s)), ex_(s_->Executor()) {}
  executor_type get_executor() const noexcept { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<http::TakenStream> s, const Buffers& b) {
          // ReadSome takes one buffer, so only the first non-empty one is filled. A short read is
          // allowed; the caller asks again.
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            asio::mutable_buffer x(*it);
            if (x.size() > 0) {
              first = x;
              break;
            }
          }
          auto sl = asio::get_associated_cancellation_slot(handler);
          auto op = s->ReadSome(first, sl);
          Complete(s, std::move(op), std::move(handler));
        },
        token, s_, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<http::TakenStream> s, const Buffers& b) {
          // At most eight non-empty buffers go out at once. Bytes past the eighth are missing from
          // the reported count, so the caller sees a partial write and sends them with its next
          // call.
          std::array<asio::const_buffer, 8> parts;
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && n < parts.size(); ++it) {
            asio::const_buffer x(*it);
            if (x.size() > 0) parts[n++] = x;
          }
          auto sl = asio::get_associated_cancellation_slot(handler);
          Complete(s, Gather(s, parts, n, sl), std::move(handler));
        },
        token, s_, buffers);
  }

  void close() { s_->Close(); }
  std::string Remote() const { return s_->Remote(); }

 private:
  std::shared_ptr<http::TakenStream> s_;
  executor_type ex_;
};

// What Beast calls to end the connection under the socket: the taken stream is closed.
void beast_close_socket(Layer& l) { l.close(); }
void teardown(beast::role_type, Layer& l, error_code& ec) {
  l.close();
  ec = {};
}
// The handler is posted, not called here, because an Asio operation must not run its handler
// inside the initiating call.
template <class Handler>
void async_teardown(beast::role_type, Layer& l, Handler&& h) {
  l.close();
  asio::post(l.get_executor(), beast::bind_front_handler(std::forward<Handler>(h), error_code()));
}

}  // namespace detail

// State shared by a Conn and its coroutines. It must be owned by a shared_ptr, since ArmGuard
// takes a weak reference to it. The flags have no lock and rely on being used on ex.
struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  Impl(std::shared_ptr<http::TakenStream> s, Options o, beast::http::request<beast::http::empty_body> r)
      : ex(s->Executor()), ws(detail::Layer(s)), guard(ex), opts(o), req(std::move(r)) {
    ++g_open;
  }
  ~Impl() { --g_open; }
  asio::any_io_executor ex;
  websocket::stream<detail::Layer> ws;
  asio::steady_timer guard;  // the time limit of the write under way
  Options opts;
  beast::http::request<beast::http::empty_body> req;
  bool accepted = false, closing = false, closed = false;

  // Ends the connection without a close frame. closed makes later calls fail at once, and closing
  // the stream makes a pending read or write complete with an error, which wakes its coroutine.
  void Hard() {
    closed = true;
    guard.cancel();
    beast::close_socket(beast::get_lowest_layer(ws));
  }
  // Starts the time limit of the write or close that follows; zero or less means none. The wait
  // holds a weak reference, so a running timer does not keep the socket alive.
  void ArmGuard() {
    if (opts.writeLimit.count() <= 0) return;
    guard.expires_after(opts.writeLimit);
    guard.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto im = weak.lock()) im->Hard();
    });
  }
};

namespace {

using ImplPtr = std::shared_ptr<Conn::Impl>;

// Timeouts and limits are set before async_accept because the handshake timeout covers that call
// too. If a Close came first, closed is set and the accept is refused.
asio::awaitable<error_code> AcceptOn(ImplPtr im) {
  if (im->closed) co_return asio::error::operation_aborted;
  websocket::stream_base::timeout t;
  t.handshake_timeout = im->opts.writeLimit.count() > 0 ? im->opts.writeLimit : websocket::stream_base::none();
  t.idle_timeout = im->opts.idle.count() > 0 ? im->opts.idle : websocket::stream_base::none();
  t.keep_alive_pings = im->opts.idle.count() > 0;
  im->ws.set_option(t);
  // Beast fails a read beyond this size. With maxMessage 16 and dropAfter 0, 17 bytes are too
  // many; with dropAfter 64, 40 bytes are read through and 65 are too many. The max keeps a small
  // dropAfter from lowering the limit.
  im->ws.read_message_max(im->opts.dropAfter ? std::max(im->opts.dropAfter, im->opts.maxMessage) : im->opts.maxMessage);
  im->ws.write_buffer_bytes(1024);
  auto [ec] = co_await im->ws.async_accept(im->req, kAwait);
  im->req = {};
  if (!ec) im->accepted = true;
  co_return ec;
}

// Reads one whole message and keeps its first maxMessage bytes. The rest must still be read, into
// sink, to reach the next message: of 40000 bytes with maxMessage 32768, 7232 go to sink.
asio::awaitable<std::expected<Message, error_code>> ReadOn(ImplPtr im) {
  if (im->closed || !im->accepted) co_return std::unexpected(error_code(asio::error::not_connected));
  Message m;
  const std::size_t keep = im->opts.maxMessage;
  std::array<char, 2048> sink;
  for (;;) {
    error_code ec;
    std::size_t n = 0;
    if (m.data.size() < keep) {
      std::size_t at = m.data.size();
      // Grows by at most 16384 bytes a step, so a short message does not allocate all of
      // maxMessage; the resize after the read cuts back to what arrived.
      m.data.resize(std::min(keep, at + 16384));
      std::tie(ec, n) = co_await im->ws.async_read_some(asio::buffer(m.data.data() + at, m.data.size() - at), kAwait);
      m.data.resize(at + n);
    } else {
      std::tie(ec, n) = co_await im->ws.async_read_some(asio::buffer(sink), kAwait);
    }
    if (ec) co_return std::unexpected(ec);
    if (im->ws.is_message_done()) break;
  }
  m.kind = im->ws.got_text() ? Kind::kText : Kind::kBinary;
  co_return m;
}

// This coroutine's frame holds data, so the bytes stay in place until async_write has finished
// with them.
asio::awaitable<error_code> WriteOn(ImplPtr im, Kind kind, std::shared_ptr<const std::string> data) {
  if (im->closed || im->closing || !im->accepted) co_return asio::error::not_connected;
  im->ws.binary(kind == Kind::kBinary);
  im->ArmGuard();
  auto [ec, n] = co_await im->ws.async_write(asio::buffer(*data), kAwait);
  // Left running, the timer of a finished write would later close a working socket.
  im->guard.cancel();
  co_return ec;
}

// closing is set before the first suspension, so a second Close returns at once and new writes are
// refused. A socket that was never accepted gets no close frame, only the hard end.
asio::awaitable<void> CloseOn(ImplPtr im) {
  if (im->closing || im->closed) co_return;
  im->closing = true;
  if (im->accepted && im->ws.is_open()) {
    im->ArmGuard();
    auto [ec] = co_await im->ws.async_close(websocket::close_code::normal, kAwait);
  }
  im->Hard();
}

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The coroutine started by Close has its own reference to Impl, so the close frame can still go
// out after this object is gone.
Conn::~Conn() { Close(); }

asio::any_io_executor Conn::Executor() const { return impl_->ex; }

// co_spawn does the work on the connection's executor and resumes the caller on its own. impl_ is
// read only once the awaitable is awaited, so the Conn must still exist then; the same holds for
// Read and Write.
asio::awaitable<error_code> Conn::Accept() {
  co_return co_await asio::co_spawn(impl_->ex, AcceptOn(impl_), asio::use_awaitable);
}

asio::awaitable<std::expected<Message, error_code>> Conn::Read() {
  co_return co_await asio::co_spawn(impl_->ex, ReadOn(impl_), asio::use_awaitable);
}

asio::awaitable<error_code> Conn::Write(Kind kind, std::shared_ptr<const std::string> data) {
  co_return co_await asio::co_spawn(impl_->ex, WriteOn(impl_, kind, std::move(data)), asio::use_awaitable);
}

asio::awaitable<error_code> Conn::WriteText(std::string text) {
  co_return co_await Write(Kind::kText, std::make_shared<const std::string>(std::move(text)));
}

void Conn::Close() {
  asio::co_spawn(impl_->ex, CloseOn(impl_), [](std::exception_ptr e) { LogEnd("websocket close", e); });
}

std::string Conn::Remote() const { return impl_->ws.next_layer().Remote(); }

namespace {

// Splits at commas, trims blanks and tabs and ignores case: "keep-alive, Upgrade" holds the token
// "upgrade".
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (http::EqualFold(part, token)) return true;
  }
  return false;
}

// Sixteen bytes are 128 bits, which need 22 base64 characters of 6 bits and two '=' of padding, so
// 24 in all. The key is not decoded.
bool Base64Key(std::string_view k) {
  if (k.size() != 24 || k.substr(22) != "==") return false;
  for (char ch : k.substr(0, 22))
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/'))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> CheckUpgrade(const http::Context& c) {
  const http::Request& r = c.Req();
  constexpr std::string_view kNot = "websocket: the client is not using the websocket protocol: ";
  if (r.proto != "HTTP/1.1") return std::string(kNot) + "not HTTP/1.1";
  if (r.method != "GET") return std::string(kNot) + "request method is not GET";
  bool upgrade = false;
  for (auto v : r.header.Values("Connection")) upgrade = upgrade || HasToken(v, "upgrade");
  if (!upgrade) return std::string(kNot) + "'upgrade' token not found in 'Connection' header";
  bool websocket = false;
  for (auto v : r.header.Values("Upgrade")) websocket = websocket || HasToken(v, "websocket");
  if (!websocket) return std::string(kNot) + "'websocket' token not found in 'Upgrade' header";
  if (r.header.Get("Sec-Websocket-Version") != "13") return std::string("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (!Base64Key(r.header.Get("Sec-Websocket-Key"))) return std::string("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte length");
  return std::nullopt;
}

std::expected<std::shared_ptr<Conn>, std::string> Upgrade(http::Context& c, const Options& o) {
  if (auto bad = CheckUpgrade(c)) return std::unexpected(*bad);
  const http::Request& r = c.Req();
  // Beast accepts from its own request type, so the parsed request is copied into one. Host is
  // filled in when the headers lack it, because Beast declines an upgrade without it.
  beast::http::request<beast::http::empty_body> req;
  req.method(beast::http::verb::get);
  req.target(r.target);
  req.version(11);
  for (const auto& [k, v] : r.header.All()) req.insert(k, v);
  if (req.find(beast::http::field::host) == req.end()) req.set(beast::http::field::host, r.host);
  std::shared_ptr<http::TakenStream> taken;
  if (!r.tls) {
    auto hc = c.Writer().Hijack();
    if (!hc) return std::unexpected("websocket: response does not implement http.Hijacker: " + hc.error().message());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(hc->Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return std::unexpected(std::string("websocket: the connection is gone"));
    asio::ip::tcp::socket sock(conc::TimerExecutor());
    error_code ec;
    sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), hc->Fd(), ec);
    if (ec) return std::unexpected("websocket: " + ec.message());
    // Released only once assign has succeeded: from here sock owns the descriptor, and on the
    // early returns above hc has not given it up.
    hc->Release();
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    taken = std::make_shared<detail::SocketStream>(std::move(sock), std::move(hc->buffered));
  } else {
    auto ts = c.Writer().TakeStream();
    if (!ts) return std::unexpected("websocket: the connection cannot be taken over: " + ts.error().message());
    taken = std::move(*ts);
  }
  return std::make_shared<Conn>(std::make_unique<Conn::Impl>(std::move(taken), o, std::move(req)));
}

std::size_t OpenConns() { return g_open.load(); }

}  // namespace wsock
