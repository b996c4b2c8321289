#include "pkg/ai/post.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <future>
#include <memory>
#include <optional>

#include "lib/pkg/conc/executor_asio.h"

namespace ai {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxHead = 64 << 10;
constexpr std::size_t kMaxChunkLine = 1024;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Turns the raw answer body into its decoded pieces (identity, length or chunked).
class BodyDecoder {
 public:
  enum class Mode { kLength, kChunked, kToEnd };
  BodyDecoder(Mode m, std::uint64_t length) : mode_(m), left_(length) {}
  // False on a framing error (err set); done() once the body is complete.
  bool Feed(std::string_view in, const std::function<bool(std::string_view)>& out, std::string& err) {
    if (mode_ == Mode::kToEnd) return out(in) || (stopped_ = true);
    if (mode_ == Mode::kLength) {
      std::string_view part = in.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size())));
      left_ -= part.size();
      if (!part.empty() && !out(part)) stopped_ = true;
      if (left_ == 0) done_ = true;
      return true;
    }
    while (!in.empty() && !done_) {
      if (state_ == kSize || state_ == kDataEnd || state_ == kTrailer) {
        auto nl = in.find('\n');
        line_.append(in.substr(0, nl));
        if (line_.size() > kMaxChunkLine) return (err = "chunk line too long", false);
        if (nl == std::string_view::npos) return true;
        in.remove_prefix(nl + 1);
        std::string_view l = Trim(line_);
        if (state_ == kSize) {
          std::string_view hex = l.substr(0, l.find(';'));
          std::uint64_t n = 0;
          auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
          if (ec != std::errc() || p != hex.data() + hex.size() || hex.empty()) return (err = "bad chunk size", false);
          left_ = n;
          state_ = n == 0 ? kTrailer : kData;
        } else if (state_ == kDataEnd) {
          state_ = kSize;
        } else if (l.empty()) {
          done_ = true;
        }
        line_.clear();
        continue;
      }
      std::string_view part = in.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size())));
      in.remove_prefix(part.size());
      left_ -= part.size();
      if (!part.empty() && !out(part)) {
        stopped_ = true;
        return true;
      }
      if (left_ == 0) state_ = kDataEnd;
    }
    return true;
  }
  bool done() const { return done_ || stopped_; }
  bool ends_at_eof() const { return mode_ == Mode::kToEnd; }

 private:
  enum State { kSize, kData, kDataEnd, kTrailer };
  Mode mode_;
  std::uint64_t left_;
  State state_ = kSize;
  std::string line_;
  bool done_ = false;
  bool stopped_ = false;
};

template <class Stream>
asio::awaitable<std::expected<PostReply, std::string>> Exchange(Stream& s, const URL& u, const PostRequest& req,
                                                                 const BodySink& on_body) {
  std::string out = "POST " + u.target + " HTTP/1.1\r\nHost: " + u.host;
  if (!((u.tls && u.port == "443") || (!u.tls && u.port == "80"))) out += ":" + u.port;
  out += "\r\nContent-Length: " + std::to_string(req.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += req.body;
  auto [we, wn] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (we) co_return std::unexpected("write: " + we.message());

  std::string buf;
  char chunk[16384];
  std::size_t head_end = std::string::npos;
  error_code re;
  while (head_end == std::string::npos) {
    auto [e, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buf.append(chunk, n);
    head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos && buf.size() > kMaxHead) co_return std::unexpected("answer head too large");
    if (e && head_end == std::string::npos) co_return std::unexpected("read: " + e.message());
    re = e;
  }
  PostReply reply;
  std::string_view head(buf.data(), head_end);
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // "HTTP/1.1 200 OK"
  auto sp = status.find(' ');
  if (sp == std::string_view::npos || !status.starts_with("HTTP/1.")) co_return std::unexpected("malformed answer");
  reply.status_line = std::string(Trim(status.substr(sp + 1)));
  std::string_view code = std::string_view(reply.status_line).substr(0, 3);
  auto [cp, cec] = std::from_chars(code.data(), code.data() + code.size(), reply.status);
  if (cec != std::errc() || code.size() != 3) co_return std::unexpected("malformed status line");
  BodyDecoder::Mode mode = BodyDecoder::Mode::kToEnd;
  std::uint64_t length = 0;
  std::string_view fields = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!fields.empty()) {
    auto e = fields.find("\r\n");
    std::string_view line = fields.substr(0, e);
    fields = e == std::string_view::npos ? std::string_view() : fields.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (IEquals(name, "Transfer-Encoding") && value.find("chunked") != std::string_view::npos) {
      mode = BodyDecoder::Mode::kChunked;
    } else if (IEquals(name, "Content-Length") && mode != BodyDecoder::Mode::kChunked) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc()) co_return std::unexpected("bad Content-Length");
      mode = BodyDecoder::Mode::kLength;
    }
  }
  BodyDecoder dec(mode, length);
  std::function<bool(std::string_view)> sink = [&](std::string_view piece) {
    if (on_body) return on_body(piece);
    if (reply.body.size() < req.max_body) reply.body.append(piece.substr(0, req.max_body - reply.body.size()));
    return true;
  };
  std::string err;
  if (mode == BodyDecoder::Mode::kLength && length == 0) co_return reply;
  if (!dec.Feed(std::string_view(buf).substr(head_end + 4), sink, err)) co_return std::unexpected(err);
  while (!dec.done()) {
    if (re) {
      if (dec.ends_at_eof() && (re == asio::error::eof || re == asio::ssl::error::stream_truncated)) break;
      co_return std::unexpected("read: " + re.message());
    }
    auto [e, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    re = e;
    if (n > 0 && !dec.Feed(std::string_view(chunk, n), sink, err)) co_return std::unexpected(err);
  }
  co_return reply;
}

}  // namespace

std::expected<URL, std::string> ParseURL(std::string_view url) {
  URL u;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    u.tls = true;
    url.remove_prefix(8);
  } else {
    return std::unexpected("unsupported URL scheme");
  }
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::unexpected("user information in URL");
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad IPv6 host");
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = std::string(authority.substr(close + 2));
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return std::unexpected("no host in URL");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  for (char c : u.target)
    if (static_cast<unsigned char>(c) <= 0x20) return std::unexpected("bad character in URL");
  return u;
}

asio::awaitable<std::expected<PostReply, std::string>> PostAsync(PostRequest req, BodySink on_body) {
  auto u = ParseURL(req.url);
  if (!u) co_return std::unexpected(u.error());
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  asio::steady_timer deadline(ex);
  auto timed_out = std::make_shared<bool>(false);
  deadline.expires_after(req.limit);
  // The deadline closes the socket; whatever was waiting ends with an error.
  deadline.async_wait([&sock, &resolver, timed_out](error_code ec) {
    if (ec) return;
    *timed_out = true;
    resolver.cancel();
    error_code ignored;
    sock.close(ignored);
  });
  auto fail = [&](const std::string& what) -> std::expected<PostReply, std::string> {
    return std::unexpected(*timed_out ? std::string("context deadline exceeded") : what);
  };
  auto [rec, eps] = co_await resolver.async_resolve(u->host, u->port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    deadline.cancel();
    co_return fail("dial tcp " + u->host + ":" + u->port + ": " + rec.message());
  }
  auto [cec, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    deadline.cancel();
    co_return fail("dial tcp " + u->host + ":" + u->port + ": " + cec.message());
  }
  std::expected<PostReply, std::string> r;
  if (!u->tls) {
    r = co_await Exchange(sock, *u, req, on_body);
  } else {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket&> tls(sock, ctx);
    SSL_set_tlsext_host_name(tls.native_handle(), u->host.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(u->host));
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      deadline.cancel();
      co_return fail("tls: " + hec.message());
    }
    r = co_await Exchange(tls, *u, req, on_body);
  }
  deadline.cancel();
  if (!r && *timed_out) co_return fail(r.error());
  co_return r;
}

std::expected<PostReply, std::string> Post(PostRequest req, BodySink on_body) {
  auto done = std::make_shared<std::promise<std::expected<PostReply, std::string>>>();
  auto fut = done->get_future();
  asio::co_spawn(conc::TimerExecutor(), PostAsync(std::move(req), std::move(on_body)),
                 [done](std::exception_ptr e, std::expected<PostReply, std::string> r) {
                   if (e) r = std::unexpected(std::string("request failed"));
                   done->set_value(std::move(r));
                 });
  return fut.get();
}

}  // namespace ai
