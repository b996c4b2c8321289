/*
 * Sends HTTP and HTTPS requests over pooled connections, with one thread per client running an
 * event loop. Each request is a coroutine, DoImpl, on that loop: it parses the URL, takes an idle
 * connection, dials one or waits for its turn, makes the exchange and hands the connection back
 * through Release. The pools and counters are touched on that loop only and need no lock. Do and
 * IdleConnCount block on a future, so calling them from the loop's own thread, for example inside
 * a done callback, would wait forever.
 */
#include "vidadedav/pkg/base/httpsub/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "vidadedav/utils/vornikerrors/io.h"

namespace base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// Makes an awaited operation return its error code in a tuple instead of throwing, which is why
// results are unpacked with auto [ec, ...].
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view HttpMethodText(HttpMethod m) {
  switch (m) {
    case HttpMethodGet: return "GET";
    case HttpMethodPost: return "POST";
    case HttpMethodPut: return "PUT";
    case HttpMethodDelete: return "DELETE";
    case HttpMethodOptions: return "OPTIONS";
  }
  return "GET";
}

namespace {

// Gives response headers one spelling for lookup: "content-TYPE" becomes "Content-Type". The first
// loop only checks; a name with a character outside the token set, such as a blank, is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view s) {
  std::string out(s);
  bool upper = true;
  for (char& c : out) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '!' || c == '#' ||
          c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' || c == '+' || c == '^' || c == '`' || c == '|' ||
          c == '~'))
      return std::string(s);
  }
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Exactly one of plain and secure is set, by Dial. The read buffer stays with the connection
// because bytes read beyond one response belong to the next.
struct PooledConn {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buf;
  Clock::time_point lastUsed;
  beast::tcp_stream& Lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

// Connections of one scheme, host and port. Connections in use are only counted in active; the
// request that uses one owns it.
struct HostPool {
  std::deque<std::unique_ptr<PooledConn>> idle;
  size_t active = 0;
  std::list<std::shared_ptr<asio::steady_timer>> waiters;
};

struct Target {
  bool tls = false;
  std::string host, port, target, key;
};

}  // namespace

// State of the loop. The work guard keeps io.run() from returning while no request is pending.
struct HttpClient::Impl {
  HttpClientSettings s;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  bool trustLoaded = false;  // on the client's loop only
  std::unordered_map<std::string, HostPool> pools;
  // Sum of the idle lists of all hosts, checked against maxIdleConns; it has to change with each
  // push to and pop from such a list.
  size_t totalIdle = 0;
  std::thread th;

  explicit Impl(HttpClientSettings st) : s(st) {
    ssl.set_verify_mode(asio::ssl::verify_peer);
    // Started last, when all other members are built, since the loop uses them at once.
    th = std::thread([this] { io.run(); });
  }
  ~Impl() {
    work.reset();
    // The pooled sockets belong to the loop, so they are closed there. The join keeps the members
    // alive until the thread has ended.
    asio::post(io, [this] {
      pools.clear();
      io.stop();
    });
    th.join();
  }

  static vornikerrors::Error Fail(std::string_view method, std::string_view url, const error_code& ec) {
    std::string text = std::string(method) + " \"" + std::string(url) + "\": ";
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return vornikerrors::Error::WithCause(text + "i/o timeout", vornikerrors::ErrTimeout);
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return vornikerrors::Error::WithCause(text + "EOF", vornikerrors::ErrEOF);
    return vornikerrors::Error::New(text + ec.message());
  }

  // Gives back one active slot. A null connection means it was dropped or never made; one that
  // exceeds either idle limit is closed when c goes out of scope.
  void Release(const std::string& key, std::unique_ptr<PooledConn> c) {
    auto& p = pools[key];
    if (p.active > 0) --p.active;
    if (c && p.idle.size() < s.maxIdleConnsPerHost && totalIdle < s.maxIdleConns) {
      c->lastUsed = Clock::now();
      p.idle.push_back(std::move(c));
      ++totalIdle;
    }
    if (!p.waiters.empty()) {
      // Cancelling ends the wait with an error code, which DoImpl reads as a wake-up; a wait that
      // ends without one has hit the deadline.
      p.waiters.front()->cancel();
      p.waiters.pop_front();
    }
  }

  // An idle connection of the host, or none; stale ones are dropped.
  std::unique_ptr<PooledConn> TakeIdle(HostPool& p) {
    // Takes the most recently used connection first, as Release adds at the back. Popped
    // connections that are too old are closed as c is destroyed.
    while (!p.idle.empty()) {
      auto c = std::move(p.idle.back());
      p.idle.pop_back();
      --totalIdle;
      if (Clock::now() - c->lastUsed <= s.idleConnTimeout) return c;
    }
    return nullptr;
  }

  // Returns either a connection or an error, never both. It doesn't touch the active count; the
  // caller has claimed the slot beforehand.
  asio::awaitable<std::pair<std::unique_ptr<PooledConn>, error_code>> Dial(const Target& t, Clock::time_point dl) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver res(ex);
    auto [rec, eps] = co_await res.async_resolve(t.host, t.port, kTuple);
    if (rec) co_return std::pair{nullptr, rec};
    auto c = std::make_unique<PooledConn>();
    if (t.tls) {
      // The system's trusted certificates (a megabyte or more once parsed) are read at the
      // first TLS request: most servers never make one, and each client has its own store.
      if (!std::exchange(trustLoaded, true)) ssl.set_default_verify_paths();
      c->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, ssl);
    } else {
      c->plain = std::make_unique<beast::tcp_stream>(ex);
    }
    auto& low = c->Lowest();
    // The earlier limit wins: with 3 s left for the request and a connect timeout of 10 s,
    // connecting gets 3 s.
    low.expires_at(std::min(dl, Clock::now() + s.connectTimeout));
    auto [cec, ep] = co_await low.async_connect(eps, kTuple);
    if (cec) co_return std::pair{nullptr, cec};
    error_code oec;
    low.socket().set_option(asio::socket_base::keep_alive(true), oec);
    // Cut to whole seconds, so a period under one second becomes 0 and leaves the system's probe
    // times in place.
    int period = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(s.keepAlivePeriod).count());
    if (period > 0) {
      ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
      ::setsockopt(low.socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    }
    if (t.tls) {
      // The server name has to be set before the handshake, because a server with several hosts
      // picks its certificate by it. The callback then checks that the certificate is for this
      // host, which verify_peer alone doesn't do.
      SSL_set_tlsext_host_name(c->secure->native_handle(), t.host.c_str());
      c->secure->set_verify_callback(asio::ssl::host_name_verification(t.host));
      // Replaces the connect limit with the request's own deadline, or the handshake would be cut
      // off by the shorter one.
      low.expires_at(dl);
      auto [hec] = co_await c->secure->async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) co_return std::pair{nullptr, hec};
    }
    co_return std::pair{std::move(c), error_code()};
  }

  // One exchange on one stream; `gotHeader` tells whether the response header arrived.
  template <class S>
  static asio::awaitable<error_code> ExchangeOn(S& s, beast::flat_buffer& buf, http::request<http::string_body>& req,
                                                http::response_parser<http::vector_body<uint8_t>>& parser,
                                                bool& gotHeader) {
    auto [wec, wn] = co_await http::async_write(s, req, kTuple);
    if (wec) co_return wec;
    auto [hec, hn] = co_await http::async_read_header(s, buf, parser, kTuple);
    if (hec) co_return hec;
    gotHeader = true;
    auto [bec, bn] = co_await http::async_read(s, buf, parser, kTuple);
    co_return bec;
  }

  asio::awaitable<error_code> Exchange(PooledConn& c, http::request<http::string_body>& req,
                                       http::response_parser<http::vector_body<uint8_t>>& parser, bool& gotHeader,
                                       Clock::time_point dl) {
    // A pooled stream still has the deadline of its previous request, so it is set anew for each
    // exchange.
    c.Lowest().expires_at(dl);
    if (c.secure) co_return co_await ExchangeOn(*c.secure, c.buf, req, parser, gotHeader);
    co_return co_await ExchangeOn(*c.plain, c.buf, req, parser, gotHeader);
  }

  // The arguments are taken by value because the coroutine runs on after the caller's statement
  // has ended; the parsed URL also points into url.
  asio::awaitable<HttpResponse> DoImpl(HttpMethod method, std::string url, HttpHeaders headers, std::string body,
                                       HttpRequestLimits limits = {}) {
    // A limit of zero means the client's own setting, here and for the response size below.
    auto dl = Clock::now() + (limits.timeout.count() > 0 ? limits.timeout : s.requestTimeout);
    std::string_view mtext = HttpMethodText(method);
    HttpResponse out;
    auto u = boost::urls::parse_uri(url);
    if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty()) {
      out.err = vornikerrors::Error::New(std::string(mtext) + " \"" + url + "\": invalid URL");
      co_return out;
    }
    Target t;
    t.tls = u->scheme() == "https";
    t.host = u->host();
    t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
    t.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
    t.key = std::string(u->scheme()) + "://" + t.host + ":" + t.port;

    http::request<http::string_body> req{http::string_to_verb(mtext), t.target, 11};
    req.set(http::field::host, u->has_port() ? t.host + ":" + t.port : t.host);
    for (auto& [k, vs] : headers)
      for (auto& v : vs) req.insert(k, v);
    // Set after the caller's headers, so it replaces a user agent among them.
    req.set(http::field::user_agent, kClientUserAgent);
    req.body() = std::move(body);
    // Works out the length header from the body, so it must follow the assignment.
    req.prepare_payload();

    // The reference survives the waits below: an unordered_map keeps its elements in place when it
    // grows, and entries are removed only at shutdown.
    auto& pool = pools[t.key];
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto c = TakeIdle(pool);
      bool reused = c != nullptr;
      while (!c) {
        if (pool.active < s.maxConnsPerHost) {
          // Claimed before dialing, because other requests run during the wait and could otherwise
          // pass the limit together.
          ++pool.active;
          auto [nc, ec] = co_await Dial(t, dl);
          if (ec) {
            Release(t.key, nullptr);
            out.err = Fail(mtext, url, ec);
            co_return out;
          }
          c = std::move(nc);
          --pool.active;  // counted again below for both paths
          break;
        }
        auto w = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, dl);
        pool.waiters.push_back(w);
        auto [wec] = co_await w->async_wait(kTuple);
        if (!wec) {
          out.err = Fail(mtext, url, asio::error::timed_out);
          co_return out;
        }
        c = TakeIdle(pool);
        // If another request was quicker, c is still null and the loop tries again for a slot or
        // waits once more.
        reused = c != nullptr;
      }
      ++pool.active;
      // A new parser for each attempt, as one can't be used for a second message.
      http::response_parser<http::vector_body<uint8_t>> parser;
      parser.body_limit(limits.maxResponseBytes > 0 ? limits.maxResponseBytes : s.maxResponseBytes);
      parser.header_limit(64 * 1024);
      bool gotHeader = false;
      auto ec = co_await Exchange(*c, req, parser, gotHeader, dl);
      // Retried only when a reused connection failed before any response header, on the first
      // attempt and not by timeout. A fresh connection that fails the same way is reported.
      if (ec && !gotHeader && reused && ec != beast::error::timeout && attempt == 0) {
        // The server closed an idle connection under us: try once more on a fresh one.
        Release(t.key, nullptr);
        continue;
      }
      if (ec && !gotHeader) {
        Release(t.key, nullptr);
        out.err = Fail(mtext, url, ec);
        co_return out;
      }
      auto& res = parser.get();
      for (auto& f : res.base()) out.headers[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
      out.status = res.result_int();
      // The header arrived but the body failed: status and headers are returned along with the
      // error, and the body is left empty.
      if (ec) {
        Release(t.key, nullptr);
        out.err = Fail(mtext, url, ec);
        co_return out;
      }
      out.body = std::move(res.body());
      // Reached only after the whole body was read, so no leftover of this response can be taken
      // for the next one. If either side asked to close, the connection is dropped.
      Release(t.key, res.keep_alive() ? std::move(c) : nullptr);
      co_return out;
    }
    co_return out;
  }
};

HttpClient::HttpClient(HttpClientSettings s) : impl_(std::make_unique<Impl>(s)) {}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::Do(std::stop_token st, HttpMethod method, std::string_view url, const HttpHeaders& headers,
                            std::string_view body) {
  return DoOwned(std::move(st), method, url, headers, std::string(body));
}

// Blocks until the request ends. The signal is shared because the posted emit may run after this
// function has returned, and it is posted because the request's slot lives on the loop.
HttpResponse HttpClient::DoOwned(std::stop_token st, HttpMethod method, std::string_view url,
                                 const HttpHeaders& headers, std::string body) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto fut = asio::co_spawn(impl_->io, impl_->DoImpl(method, std::string(url), headers, std::move(body)),
                            asio::bind_cancellation_slot(sig->slot(), asio::use_future));
  std::stop_callback cb(st, [this, sig] {
    asio::post(impl_->io, [sig] { sig->emit(asio::cancellation_type::terminal); });
  });
  try {
    // get() rethrows what ended the coroutine, which can include a cancellation; it is turned into
    // an ordinary error so that callers see no exception.
    return fut.get();
  } catch (const std::exception& e) {
    HttpResponse r;
    r.err = vornikerrors::Error::New(std::string(HttpMethodText(method)) + " \"" + std::string(url) + "\": " + e.what());
    return r;
  }
}

namespace {
// Holds a plain pointer to the client's loop, so Cancel must not be called once the client is
// gone.
struct RequestHandle final : HttpRequestHandle {
  asio::io_context* io = nullptr;
  std::shared_ptr<asio::cancellation_signal> sig = std::make_shared<asio::cancellation_signal>();
  // The signal is emitted on the loop only: the request's slot lives there.
  void Cancel() override {
    asio::post(*io, [sig = sig] { sig->emit(asio::cancellation_type::terminal); });
  }
};
}  // namespace

// done runs on the client's loop thread, so it has to return quickly and must not call Do. Its
// handler holds the signal too, so dropping the returned handle neither cancels the request nor
// leaves its slot dangling.
std::shared_ptr<HttpRequestHandle> HttpClient::Start(HttpMethod method, std::string url, HttpHeaders headers,
                                                     std::string body, HttpRequestLimits limits,
                                                     std::function<void(HttpResponse)> done) {
  auto h = std::make_shared<RequestHandle>();
  h->io = &impl_->io;
  std::string mtext(HttpMethodText(method));
  asio::co_spawn(impl_->io, impl_->DoImpl(method, url, std::move(headers), std::move(body), limits),
                 asio::bind_cancellation_slot(
                     h->sig->slot(), [sig = h->sig, done = std::move(done), mtext, url](std::exception_ptr e, HttpResponse r) {
                       // After an exception the response holds nothing useful, so it is replaced
                       // by an empty one that carries only the error.
                       if (e) {
                         r = HttpResponse{};
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& x) {
                           r.err = vornikerrors::Error::New(mtext + " \"" + url + "\": " + x.what());
                         } catch (...) {
                           r.err = vornikerrors::Error::New(mtext + " \"" + url + "\": failed");
                         }
                       }
                       done(std::move(r));
                     }));
  return h;
}

// The handle is thrown away, so a request started here can't be cancelled; the client's default
// limits apply.
void HttpClient::DoAsync(HttpMethod method, std::string url, HttpHeaders headers, std::string body,
                         std::function<void(HttpResponse)> done) {
  Start(method, std::move(url), std::move(headers), std::move(body), HttpRequestLimits{}, std::move(done));
}

size_t HttpClient::IdleConnCount() const {
  // The count is read on the loop. The pointer is passed as an argument because a capture would be
  // lost with the temporary lambda before the coroutine runs.
  auto f = asio::co_spawn(
      impl_->io, [](Impl* i) -> asio::awaitable<size_t> { co_return i->totalIdle; }(impl_.get()), asio::use_future);
  return f.get();
}

HttpClient& SharedHttpClient() {
  static HttpClient* c = new HttpClient();  // lives for the process; first use is thread-safe
  return *c;
}

}  // namespace base
