// HTTP/1.1 connections (plain and TLS): Beast parses, we write the answers.
#include <sys/sendfile.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <future>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/pkg/web/jsonx.h"
#include "platform/http/server_impl.h"
#include "platform/http/taken_h1.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto c = list.find(',');
    auto item = list.substr(0, c);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return false;
}

void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char hex[20];
  int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
  out.append(hex, static_cast<std::size_t>(n));
  out.append(data);
  out += "\r\n";
}

// chunked: the body follows in chunks (a streaming answer), no Content-Length.
void AppendHead(std::string& out, const Request& req, BufferedWriter& w, bool keep_alive, bool chunked = false) {
  int status = w.status;
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += StatusText(status);
  out += "\r\n";
  SniffContentType(w);
  for (const auto& [k, v] : w.header.All()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!w.header.Has("Date")) {
    out += "Date: ";
    out += HttpDateNow();
    out += "\r\n";
  }
  if (chunked && BodyAllowed(status)) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (BodyAllowed(status)) {
    out += "Content-Length: ";
    out += std::to_string(w.BodySize());
    out += "\r\n";
  }
  if (!keep_alive)
    out += "Connection: close\r\n";
  else if (req.proto == "HTTP/1.0")
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// Reads into the parser until it holds the head (whole: the message). Unlike Beast's own read,
// what the parser or the header fields throw (a field of 64 KiB or more does not fit Beast's
// field store) comes back as an error here instead of leaving the loop's handler.
template <class Stream>
asio::awaitable<boost::system::error_code> ReadInto(Stream& s, beast::flat_buffer& b, Parser& p, bool whole) {
  if (whole) p.eager(true);
  while (!(whole ? p.is_done() : p.is_header_done())) {
    if (b.size() > 0) {
      boost::system::error_code ec;
      try {
        b.consume(p.put(b.data(), ec));
      } catch (const std::length_error&) {
        co_return bhttp::error::header_limit;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: request refused: %s\n", e.what());
        co_return bhttp::error::bad_field;
      }
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec) continue;
    }
    std::size_t room = beast::read_size(b, 65536);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [e, n] = co_await s.async_read_some(b.prepare(room), asio::as_tuple(asio::use_awaitable));
    b.commit(n);
    if (e == asio::error::eof) {
      if (!p.got_some()) co_return bhttp::error::end_of_stream;
      boost::system::error_code ec;
      p.put_eof(ec);
      co_return ec;
    }
    if (e) co_return e;
  }
  co_return boost::system::error_code{};
}

// Errors of the peer's bytes (answered before the close), not of the connection.
bool ParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_field).category() && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// Framing that a proxy in front may read otherwise (request smuggling): any Transfer-Encoding
// but a lone "chunked", a Transfer-Encoding next to a Content-Length, or one in HTTP/1.0.
bool AmbiguousFraming(const Parser::value_type& m) {
  auto [first, last] = m.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return false;
  if (std::next(first) != last || m.version() < 11 || m.count(bhttp::field::content_length) > 0) return true;
  std::string_view v = first->value();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return !EqualFold(v, "chunked");
}

// The answer of a take-over that runs on the loop; failure when the loop drops it unrun.
struct Taken {
  std::promise<std::expected<HijackedConn, std::error_code>> p;
  bool set = false;
  void Set(std::expected<HijackedConn, std::error_code> r) {
    if (!set) {
      set = true;
      p.set_value(std::move(r));
    }
  }
  ~Taken() { Set(std::unexpected(std::make_error_code(std::errc::not_connected))); }
};

template <class Stream>
class H1Conn final : public ConnBase, public std::enable_shared_from_this<H1Conn<Stream>> {
 public:
  H1Conn(std::shared_ptr<Server::Impl> srv, Stream s, std::string initial)
      : srv_(std::move(srv)), stream_(std::move(s)), initial_(std::move(initial)), watchdog_(Lowest().get_executor()) {}
  ~H1Conn() override {
    done_->store(true);
    if (id_) srv_->Unregister(id_);
  }

  void Start() {
    id_ = srv_->Register(this->shared_from_this());
    asio::co_spawn(Lowest().get_executor(), Run(this->shared_from_this()), LogEscaped);
  }

  void BeginShutdown() override {
    asio::post(Lowest().get_executor(), [self = this->shared_from_this()] {
      if (self->idle_ || self->hijacked_) self->CloseSocket();  // a taken answer ends with the server
    });
  }
  void ForceClose() override {
    asio::post(Lowest().get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

 private:
  PlainStream& Lowest() { return beast::get_lowest_layer(stream_); }

  void CloseSocket() {
    done_->store(true);
    boost::system::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().socket().close(ec);
  }

  // One watchdog timer per connection enforces the time-outs: moving the deadline is an
  // assignment, the timer is re-armed only when the deadline comes earlier than it.
  void SetDeadline(std::chrono::milliseconds d) {
    SetDeadlineAt(d.count() > 0 ? Clock::now() + d : Clock::time_point::max());
  }
  void SetDeadlineAt(Clock::time_point t) {
    deadline_ = t;
    if (t == Clock::time_point::max() || (watching_ && watchdog_.expiry() <= t)) return;
    watchdog_.expires_at(t);
    watching_ = true;
    watchdog_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      self->watching_ = false;
      if (Clock::now() >= self->deadline_)
        self->CloseSocket();
      else
        self->SetDeadlineAt(self->deadline_);
    });
  }

  // Sends a bare error answer and closes, reading a little of what the client still sends
  // so that the answer is not lost to a reset.
  static asio::awaitable<void> Refuse(std::shared_ptr<H1Conn> self, int status) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(4 + StatusText(status).size()) + "\r\n\r\n" + std::to_string(status) + " " +
                      std::string(StatusText(status));
    self->SetDeadline(std::chrono::seconds(5));
    co_await asio::async_write(self->stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    co_await Linger(self);
  }

  static asio::awaitable<void> Linger(std::shared_ptr<H1Conn> self) {
    boost::system::error_code ec;
    if constexpr (!kIsTls<Stream>) self->Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    self->SetDeadline(std::chrono::milliseconds(500));
    char sink[16384];
    std::size_t total = 0;
    while (total < (1u << 20)) {
      auto [e, n] = co_await self->Lowest().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (e) break;
      total += n;
    }
    self->CloseSocket();
  }

  // Sends the file's bytes with sendfile, waiting whenever the socket is full. False when the
  // connection failed or the file ended early (it was cut short under us): the answer is then
  // incomplete and the connection must close.
  static asio::awaitable<bool> SendFile(std::shared_ptr<H1Conn> self, const BufferedWriter::FileBody& f) {
    auto& sock = self->Lowest().socket();
    boost::system::error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) co_return false;
    off_t off = static_cast<off_t>(f.offset);
    std::uint64_t left = f.len;
    while (left > 0) {
      if (!sock.is_open()) co_return false;
      ssize_t n = ::sendfile(sock.native_handle(), f.fd, &off, std::min<std::uint64_t>(left, 1u << 30));
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) co_return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      auto [we] = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (we) co_return false;
    }
    co_return true;
  }

  static asio::awaitable<void> Run(std::shared_ptr<H1Conn> self) {
    auto& srv = *self->srv_;
    const auto& o = srv.opts;
    // Room for a whole head (and a chunked body's trailer, which must fit too) and one read.
    beast::flat_buffer buf(std::max<std::size_t>(o.max_header_bytes, 65536) + 131072);
    if (!self->initial_.empty()) {
      auto mb = buf.prepare(self->initial_.size());
      std::memcpy(mb.data(), self->initial_.data(), self->initial_.size());
      buf.commit(self->initial_.size());
      self->initial_.clear();
    }
    auto ex = self->Lowest().get_executor();
    while (!srv.shutting_down) {
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_bytes, 0xffffffffu)));
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      // The head has its own limit (a keep-alive wait counts), the whole request the read limit.
      auto start = Clock::now();
      auto read_end_at = o.read_timeout.count() > 0 ? start + o.read_timeout : Clock::time_point::max();
      auto head_end_at = o.read_header_timeout.count() > 0 ? start + o.read_header_timeout : Clock::time_point::max();
      self->SetDeadlineAt(std::min(read_end_at, head_end_at));
      self->idle_ = true;
      auto ec = co_await ReadInto(self->stream_, buf, parser, false);
      self->idle_ = false;
      if (ec) {
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) co_await Refuse(self, 431);
        else if (ParseError(ec)) co_await Refuse(self, 400);
        co_return;
      }
      self->SetDeadlineAt(read_end_at);
      auto& m = parser.get();
      // Two Host fields name two origins: which one a handler or a proxy sees is a guess.
      if (AmbiguousFraming(m) || m.count(bhttp::field::host) > 1) {
        co_await Refuse(self, 400);
        co_return;
      }
      bool too_large = false;
      std::int64_t declared = 0;
      if (auto cl = parser.content_length()) {
        declared = static_cast<std::int64_t>(*cl);
        if (*cl > o.max_body_bytes) too_large = true;
      } else if (parser.chunked()) {
        declared = -1;
      }
      if (!too_large && !parser.is_done()) {
        if (parser.chunked()) parser.body_limit(o.max_body_bytes);
        if (HasToken(m[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [we, wn] = co_await asio::async_write(self->stream_, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
          if (we) co_return;
        }
        auto be = co_await ReadInto(self->stream_, buf, parser, true);
        if (be == bhttp::error::body_limit) {
          too_large = true;
        } else if (be == bhttp::error::header_limit || be == bhttp::error::buffer_overflow) {
          co_await Refuse(self, 431);  // a trailer field too large
          co_return;
        } else if (ParseError(be)) {
          co_await Refuse(self, 400);
          co_return;
        } else if (be) {
          co_return;
        }
      }
      auto read_end = std::chrono::steady_clock::now();

      auto req = std::make_shared<Request>();
      req->method = std::string(m.method_string());
      req->target = std::string(m.target());
      std::string_view target = req->target;
      auto q = target.find('?');
      req->path = Unescape(target.substr(0, q), false);
      if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
      req->proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      for (const auto& f : m) req->header.Add(f.name_string(), f.value());
      req->host = std::string(m[bhttp::field::host]);
      req->content_length = declared;
      req->body_too_large = too_large;
      if (!too_large) req->body = std::move(m.body());
      if (self->remote_ip_.empty()) {
        boost::system::error_code pe;
        auto peer = self->Lowest().socket().remote_endpoint(pe);
        if (!pe) {
          FillRemote(*req, peer);
          self->remote_ip_ = req->remote_ip;
          self->remote_addr_ = req->remote_addr;
        }
      } else {
        req->remote_ip = self->remote_ip_;
        req->remote_addr = self->remote_addr_;
      }
      req->tls = kIsTls<Stream>;
      if (o.write_timeout.count() > 0) req->deadline = read_end + o.write_timeout;
      req->done = self->done_;
      bool keep_alive = m.keep_alive() && !too_large;

      if constexpr (!kIsTls<Stream>) {
        auto settings = req->header.Get("HTTP2-Settings");
        if (o.h2c && HasToken(req->header.Get("Upgrade"), "h2c") && req->header.Values("HTTP2-Settings").size() == 1 &&
            HasToken(req->header.Get("Connection"), "upgrade") && req->body.empty() && declared <= 0 && !too_large) {
          auto payload = jsonx::Base64Decode(settings, true);
          if (payload && payload->size() % 6 == 0) {
            static constexpr std::string_view k101 = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
            self->SetDeadline(std::chrono::seconds(10));
            auto [ue, un] = co_await asio::async_write(self->stream_, asio::buffer(k101), asio::as_tuple(asio::use_awaitable));
            if (ue) co_return;
            self->deadline_ = Clock::time_point::max();
            self->watchdog_.cancel();
            std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
            req->header.Del("Upgrade");
            req->header.Del("HTTP2-Settings");
            req->header.Del("Connection");
            req->proto = "HTTP/2.0";
            Server::Impl::handoff_slot = self->peer_slot;
            StartH2(self->srv_, std::move(self->stream_), std::move(rest), std::move(req), std::move(*payload));
            co_return;
          }
        }
      }

      auto w = std::make_shared<BufferedWriter>();
      w->direct_body = !kIsTls<Stream>;
      bool head_only = req->method == "HEAD";
      const bool on_loop = srv.OnLoop(*req);
      if (!on_loop && req->proto == "HTTP/1.1") {
        // Streaming answers: Flush on the handler's thread sends through this loop and waits.
        w->on_flush = [weak = self->weak_from_this(), ex, req, keep_alive, head_only](BufferedWriter& bw) {
          std::string out;
          if (!bw.streaming) {
            bw.streaming = true;
            AppendHead(out, *req, bw, keep_alive, true);
          }
          if (BodyAllowed(bw.status) && !head_only) AppendChunk(out, bw.body);
          bw.body.clear();
          if (out.empty()) return true;
          auto sent = std::make_shared<Sent>();
          auto done = sent->p.get_future();
          asio::post(ex, [weak, out = std::make_shared<std::string>(std::move(out)), sent]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->SetDeadline(self->srv_->opts.write_timeout);
            asio::async_write(self->stream_, asio::buffer(*out), [self, out, sent](boost::system::error_code ec, std::size_t) {
              if (ec) self->CloseSocket();
              sent->Set(!ec);
            });
          });
          sent.reset();
          return done.get();
        };
      }
      if constexpr (!kIsTls<Stream>) {
        // Take-over: the socket leaves the loop's hands on the loop itself (the watchdog and
        // the shutdown paths run there), the handler's thread waits for the descriptor.
        w->on_hijack = [weak = self->weak_from_this(), ex, &buf, on_loop]() {
          auto take = [&buf, weak]() -> std::expected<HijackedConn, std::error_code> {
            auto c = weak.lock();
            if (!c) return std::unexpected(std::make_error_code(std::errc::not_connected));
            c->watchdog_.cancel();
            c->watching_ = false;
            c->deadline_ = Clock::time_point::max();
            auto& sock = c->Lowest().socket();
            if (!sock.is_open() || c->done_->load()) return std::unexpected(std::make_error_code(std::errc::not_connected));
            boost::system::error_code ec;
            int fd = sock.release(ec);
            if (ec) return std::unexpected(std::error_code(ec));
            c->hijacked_ = true;
            std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
            buf.consume(buf.size());
            return HijackedConn(fd, std::move(rest));
          };
          if (on_loop) return take();
          auto done = std::make_shared<Taken>();
          auto fut = done->p.get_future();
          asio::post(ex, [take, done]() mutable { done->Set(take()); });
          done.reset();
          return fut.get();
        };
      }
      if constexpr (kIsTls<Stream>) {
        // Take-over as a stream: the connection stays the owner of its TLS stream.
        w->on_take_stream = [weak = self->weak_from_this(), ex, &buf, on_loop](BufferedWriter&) {
          using R = std::expected<std::shared_ptr<TakenStream>, std::error_code>;
          return RunOnLoop<R>(ex, on_loop, [&buf, weak]() -> R {
            auto c = weak.lock();
            if (!c || !c->Lowest().socket().is_open() || c->done_->load())
              return std::unexpected(std::make_error_code(std::errc::not_connected));
            c->watchdog_.cancel();
            c->watching_ = false;
            c->deadline_ = Clock::time_point::max();
            c->hijacked_ = true;
            std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
            buf.consume(buf.size());
            auto* raw = c.get();
            return std::make_shared<H1TlsTakenStream>(c, c->stream_, [raw] { raw->CloseSocket(); }, std::move(rest));
          }, std::unexpected(std::make_error_code(std::errc::not_connected)));
        };
      }
      if (!on_loop) {
        // The handler may block: it runs on the pool, this coroutine waits for its answer.
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&](auto handler) {
              srv.RunHandler(ex, req, w, [h = std::move(handler)]() mutable { std::move(h)(); }, false);
            },
            asio::use_awaitable);
      } else {
        srv.RunHandler(ex, req, w, [] {}, true);
      }
      if (w->hijacked || self->hijacked_) co_return;  // the socket is someone else's now
      if (w->close_after || srv.shutting_down) keep_alive = false;
      if (w->streaming) {
        if (w->failed) co_return;
        std::string tail;
        if (BodyAllowed(w->status) && !head_only) {
          AppendChunk(tail, w->body);
          tail += "0\r\n\r\n";
        }
        self->SetDeadline(o.write_timeout);
        auto [te, tn] = co_await asio::async_write(self->stream_, asio::buffer(tail), asio::as_tuple(asio::use_awaitable));
        if (te || !keep_alive || w->close_after) co_return;
        continue;
      }

      std::string head;
      head.reserve(256);
      AppendHead(head, *req, *w, keep_alive);
      if (req->deadline) {
        auto left = *req->deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return;  // too late: cut off
        self->SetDeadlineAt(*req->deadline);
      } else {
        self->SetDeadlineAt(Clock::time_point::max());
      }
      bool with_body = BodyAllowed(w->status) && req->method != "HEAD" && w->BodySize() > 0;
      if (with_body && w->file) {
        if constexpr (kIsTls<Stream>) {
          w->Materialize();  // never set on TLS (no direct body); kept for safety
        } else {
          auto [he, hn] = co_await asio::async_write(self->stream_, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
          if (he || !co_await SendFile(self, *w->file)) co_return;
        }
      }
      if (!w->file || !with_body) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(with_body ? w->BodyView() : std::string_view())};
        boost::system::error_code we;
        if constexpr (kIsTls<Stream>) {
          // Asio's write of a two-buffer array hands the spent head on as an empty first
          // buffer; the TLS stream then writes nothing of a body over 16 KB and reports
          // success, and the client waits for it. A vector's remainder has no empty buffers.
          std::vector<asio::const_buffer> seq(bufs.begin(), bufs.end());
          std::tie(we, std::ignore) = co_await asio::async_write(self->stream_, seq, asio::as_tuple(asio::use_awaitable));
        } else {
          std::tie(we, std::ignore) = co_await asio::async_write(self->stream_, bufs, asio::as_tuple(asio::use_awaitable));
        }
        if (we) co_return;
      }
      w.reset();  // lets go of a shared body or file before the next request is read
      if (!keep_alive) {
        if (too_large) co_await Linger(self);
        else if constexpr (!kIsTls<Stream>) {
          boost::system::error_code se;
          self->Lowest().socket().shutdown(tcp::socket::shutdown_send, se);
        }
        co_return;
      }
    }
  }

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  std::string initial_;
  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool watching_ = false;
  std::string remote_ip_, remote_addr_;
  std::uint64_t id_ = 0;
  bool idle_ = false;
  bool hijacked_ = false;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

void StartH1(std::shared_ptr<Server::Impl> srv, PlainStream s, std::string initial) {
  std::make_shared<H1Conn<PlainStream>>(std::move(srv), std::move(s), std::move(initial))->Start();
}

void StartH1(std::shared_ptr<Server::Impl> srv, TlsStream s, std::string initial) {
  std::make_shared<H1Conn<TlsStream>>(std::move(srv), std::move(s), std::move(initial))->Start();
}

}  // namespace http
