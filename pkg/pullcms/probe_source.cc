// Whether a pull source answers, by what its address's scheme speaks: RTSP OPTIONS, the RTMP
// handshake (C0+C1 answered by S0+S1), an HTTP GET's status line (HTTP-FLV and HLS), the SRT
// induction handshake over UDP; over TLS (rtsps, rtmps, https) the TLS handshake with a
// verified certificate. One fresh connection per probe, a deadline on every step, nothing
// of the address's user information sent.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <cctype>
#include <functional>

#include "lib/pkg/logger/slog.h"
#include "pkg/pullcms/pullcms.h"

namespace pullcms {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRtmpHandshake = 1536;
constexpr std::size_t kStatusLine = 4096;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Source {
  std::string scheme, host, port, target;  // target: path and query of an HTTP request
  bool tls = false;
};

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "rtmp") return "1935";
  if (scheme == "rtmps" || scheme == "https") return "443";
  if (scheme == "http") return "80";
  if (scheme == "rtsps") return "322";
  return "554";
}

std::expected<Source, std::string> ParseSource(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::unexpected("failed to parse pull URL: " + u.error().message());
  Source s;
  s.scheme = Lower(u->scheme());
  s.host = std::string(u->encoded_host());
  if (s.host.size() >= 2 && s.host.front() == '[' && s.host.back() == ']') s.host = s.host.substr(1, s.host.size() - 2);
  if (s.host.empty()) return std::unexpected(std::string("pull URL without a host"));
  if (u->has_port()) {
    s.port = std::string(u->port());
  } else if (s.scheme == "srt") {
    return std::unexpected(std::string("srt URL without a port"));
  } else {
    s.port = DefaultPort(s.scheme);
  }
  s.target = std::string(u->encoded_path());
  if (s.target.empty()) s.target = "/";
  if (u->has_query()) s.target += "?" + std::string(u->encoded_query());
  s.tls = s.scheme == "rtsps" || s.scheme == "rtmps" || s.scheme == "https";
  return s;
}

// A deadline over one probe's socket: when it passes, what is pending ends. The handler may
// run after the guard is gone (it was queued before the cancel): it then touches nothing.
struct Expiry {
  bool alive = true, expired = false;
  std::function<void()> cancel;
};

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds d, std::function<void()> cancel)
      : timer_(ex), st_(std::make_shared<Expiry>()) {
    st_->cancel = std::move(cancel);
    timer_.expires_after(d);
    timer_.async_wait([st = st_](boost::system::error_code ec) {
      if (ec || !st->alive) return;
      st->expired = true;
      st->cancel();
    });
  }
  ~Deadline() {
    st_->alive = false;
    timer_.cancel();
  }
  std::string Text(const boost::system::error_code& ec) const { return st_->expired ? "i/o timeout" : ec.message(); }
  bool Expired() const { return st_->expired; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<Expiry> st_;
};

template <class Socket>
Deadline Timed(Socket& sock, std::chrono::milliseconds d) {
  return Deadline(sock.get_executor(), d, [&sock] {
    boost::system::error_code ignored;
    sock.lowest_layer().cancel(ignored);
  });
}

asio::awaitable<std::expected<void, std::string>> Dial(tcp::socket& sock, const Source& s) {
  tcp::resolver resolver(sock.get_executor());
  Deadline t(sock.get_executor(), ProbeLimitsNow().connect, [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    sock.cancel(ignored);
  });
  auto [rec, eps] = co_await resolver.async_resolve(s.host, s.port, kTuple);
  if (rec) co_return std::unexpected("dial " + s.host + ":" + s.port + ": " + t.Text(rec));
  auto [cec, ep] = co_await asio::async_connect(sock, eps, kTuple);
  if (cec) co_return std::unexpected("dial " + s.host + ":" + s.port + ": " + t.Text(cec));
  co_return std::expected<void, std::string>{};
}

// S0 of a source that speaks RTMP is the version 3 it was offered.
template <class Stream>
asio::awaitable<std::expected<bool, std::string>> RtmpExchange(Stream& st) {
  std::string c0c1(1 + kRtmpHandshake, '\0');
  c0c1[0] = 3;
  RAND_bytes(reinterpret_cast<unsigned char*>(c0c1.data()) + 9, static_cast<int>(kRtmpHandshake - 8));
  auto t = Timed(st, ProbeLimitsNow().line);
  if (auto [ec, n] = co_await asio::async_write(st, asio::buffer(c0c1), kTuple); ec)
    co_return std::unexpected("rtmp handshake: " + t.Text(ec));
  std::array<char, 1 + kRtmpHandshake> s0s1{};
  if (auto [ec, n] = co_await asio::async_read(st, asio::buffer(s0s1), kTuple); ec)
    co_return std::unexpected("rtmp handshake: " + t.Text(ec));
  co_return s0s1[0] == 3;
}

// A status of 2xx or 3xx: the source serves the address (a redirect is followed by the puller).
template <class Stream>
asio::awaitable<std::expected<bool, std::string>> HttpExchange(Stream& st, const Source& s) {
  const bool v6 = s.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + s.host + "]" : s.host;
  if (s.port != DefaultPort(s.scheme)) host += ":" + s.port;
  std::string req = "GET " + s.target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: Ombrino\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  auto t = Timed(st, ProbeLimitsNow().line);
  if (auto [ec, n] = co_await asio::async_write(st, asio::buffer(req), kTuple); ec)
    co_return std::unexpected("http request: " + t.Text(ec));
  std::string buf;
  auto [ec, n] = co_await asio::async_read_until(st, asio::dynamic_buffer(buf, kStatusLine), '\n', kTuple);
  if (ec) co_return std::unexpected("http status: " + t.Text(ec));
  // "HTTP/1.1 200 OK"
  if (buf.size() < 12 || !buf.starts_with("HTTP/1.")) co_return false;
  co_return buf[9] == '2' || buf[9] == '3';
}

template <class Stream>
asio::awaitable<std::expected<bool, std::string>> Exchange(Stream& st, const Source& s) {
  if (s.scheme == "rtmp" || s.scheme == "rtmps") co_return co_await RtmpExchange(st);
  if (s.scheme == "http" || s.scheme == "https") co_return co_await HttpExchange(st, s);
  co_return true;  // rtsps: the TLS handshake is its first exchange
}

const std::shared_ptr<asio::ssl::context>& ClientTLS() {
  // The system roots, as the stream server's pullers verify them; loaded once.
  static const auto ctx = [] {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

asio::awaitable<std::expected<bool, std::string>> StreamProbe(Source s) {
  tcp::socket sock(co_await asio::this_coro::executor);
  if (auto d = co_await Dial(sock, s); !d) co_return std::unexpected(d.error());
  if (!s.tls) {
    auto r = co_await Exchange(sock, s);
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return r;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(sock), *ClientTLS());
  tls.set_verify_callback(asio::ssl::host_name_verification(s.host));
  boost::system::error_code ip_ec;
  asio::ip::make_address(s.host, ip_ec);
  if (ip_ec) SSL_set_tlsext_host_name(tls.native_handle(), s.host.c_str());
  {
    auto t = Timed(tls, ProbeLimitsNow().line);
    if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple); ec) {
      boost::system::error_code ignored;
      tls.lowest_layer().close(ignored);
      co_return std::unexpected("tls handshake: " + t.Text(ec));
    }
  }
  auto r = co_await Exchange(tls, s);
  boost::system::error_code ignored;
  tls.lowest_layer().close(ignored);
  co_return r;
}

// The caller's induction handshake (HSv4 form, as every SRT listener accepts it).
std::array<unsigned char, 64> SrtInduction(std::uint32_t socketID) {
  std::array<unsigned char, 64> p{};
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    p[at] = static_cast<unsigned char>(v >> 24);
    p[at + 1] = static_cast<unsigned char>(v >> 16);
    p[at + 2] = static_cast<unsigned char>(v >> 8);
    p[at + 3] = static_cast<unsigned char>(v);
  };
  put32(0, 0x80000000u);  // control packet, type 0: handshake
  put32(16, 4);           // version 4
  put32(20, 2);           // encryption 0, extension field 2
  put32(24, socketID & 0x7fffffffu);  // initial sequence number
  put32(28, 1500);        // MTU
  put32(32, 8192);        // flow window
  put32(36, 1);           // handshake type: induction
  put32(40, socketID);    // the caller's socket id
  return p;
}

// Online when the listener answers with a handshake of its own; the request is sent twice
// within the line limit in case one datagram is lost.
asio::awaitable<std::expected<bool, std::string>> SrtProbe(Source s) {
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  auto [rec, eps] = co_await resolver.async_resolve(s.host, s.port, kTuple);
  if (rec || eps.empty()) co_return std::unexpected("resolve " + s.host + ": " + rec.message());
  udp::endpoint to = *eps.begin();
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(to.protocol(), ec);
  if (!ec) sock.connect(to, ec);
  if (ec) co_return std::unexpected("srt: " + ec.message());
  std::uint32_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  id = (id & 0x3fffffffu) | 1u;
  const auto hs = SrtInduction(id);
  std::array<unsigned char, 1500> in{};
  const auto half = ProbeLimitsNow().line / 2;
  std::string last = "i/o timeout";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto [wec, n] = co_await sock.async_send(asio::buffer(hs), kTuple); wec) {
      last = wec.message();
      continue;
    }
    auto t = Timed(sock, half);
    auto [rec2, n] = co_await sock.async_receive(asio::buffer(in), kTuple);
    if (rec2) {
      last = t.Text(rec2);
      if (!t.Expired()) break;  // refused: nobody listens there
      continue;
    }
    const bool handshake = n >= 64 && in[0] == 0x80 && in[1] == 0x00 && in[2] == 0x00 && in[3] == 0x00;
    co_return handshake;
  }
  co_return std::unexpected("srt handshake: " + last);
}

asio::awaitable<std::expected<bool, std::string>> SourceProbe(std::string pullURL) {
  auto s = ParseSource(pullURL);
  if (!s) co_return std::unexpected(s.error());
  if (s->scheme == "srt") co_return co_await SrtProbe(std::move(*s));
  co_return co_await StreamProbe(std::move(*s));
}

// On a strand of its own: the deadlines' handlers and the socket never race.
asio::awaitable<std::expected<bool, std::string>> OnStrand(std::string pullURL) {
  slog::Debug("GetSourceStatus", slog::String("pullURL", Redact(pullURL)));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, SourceProbe(std::move(pullURL)), asio::use_awaitable);
}

}  // namespace

bool SpeaksRTSP(std::string_view pullURL) {
  auto colon = pullURL.find(':');
  return colon != std::string_view::npos && Lower(pullURL.substr(0, colon)) == "rtsp";
}

asio::awaitable<std::expected<bool, std::string>> GetSourceStatus(std::string pullURL) {
  if (SpeaksRTSP(pullURL)) return GetOptionsStatus(std::move(pullURL));
  return OnStrand(std::move(pullURL));
}

}  // namespace pullcms
