// One-shot RTSP probes of a pull source: OPTIONS (online) and DESCRIBE with one digest answer
// (reachable with the address's credentials). Each probe runs on a strand of its own with a
// fresh connection; the connection attempt and every answer line have a deadline.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/gbsdk/pkg/gosip/s/auth.h"
#include "lib/pkg/logger/slog.h"
#include "pkg/pullcms/pullcms.h"
#include "vidadedav/pkg/base/url_context.h"

namespace pullcms {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kLineBuffer = 4096;
// Bounds on what is skipped of a refused first DESCRIBE answer before the second one.
constexpr int kMaxHeaderLines = 64;
constexpr size_t kMaxSkippedBody = 64 * 1024;

std::atomic<int64_t> gConnectMs{2000}, gLineMs{2000};

struct Conn {
  tcp::resolver resolver;
  tcp::socket sock;
  asio::steady_timer timer;
  std::string buf;
  bool timedOut = false;
  explicit Conn(const asio::any_io_executor& ex) : resolver(ex), sock(ex), timer(ex) {}
};

// The deadline of the next operation: when it passes, what is pending on the connection ends.
void Arm(const std::shared_ptr<Conn>& c, std::chrono::milliseconds d) {
  c->timedOut = false;
  c->timer.expires_after(d);
  c->timer.async_wait([c](boost::system::error_code ec) {
    if (ec) return;
    c->timedOut = true;
    c->resolver.cancel();
    boost::system::error_code ignored;
    c->sock.cancel(ignored);
  });
}

std::string IoText(const Conn& c, const boost::system::error_code& ec) {
  if (c.timedOut) return "i/o timeout";
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::not_found) return "line longer than the read buffer";
  return ec.message();
}

// Resolves and connects to host:port within the connect limit.
asio::awaitable<std::expected<void, std::string>> Dial(std::shared_ptr<Conn> c, std::string host, std::string port) {
  Arm(c, std::chrono::milliseconds(gConnectMs.load()));
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto [rec, eps] = co_await c->resolver.async_resolve(host, port, kTuple);
  if (rec) {
    c->timer.cancel();
    co_return std::unexpected("dial tcp " + target + ": " + IoText(*c, rec));
  }
  auto [cec, ep] = co_await asio::async_connect(c->sock, eps, kTuple);
  c->timer.cancel();
  if (cec) co_return std::unexpected("dial tcp " + target + ": " + IoText(*c, cec));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> Write(std::shared_ptr<Conn> c, std::string data) {
  Arm(c, std::chrono::milliseconds(gLineMs.load()));
  auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(data), kTuple);
  c->timer.cancel();
  if (ec) co_return std::unexpected("write tcp: " + IoText(*c, ec));
  co_return std::expected<void, std::string>{};
}

// One line up to and including its line feed.
asio::awaitable<std::expected<std::string, std::string>> ReadLine(std::shared_ptr<Conn> c) {
  Arm(c, std::chrono::milliseconds(gLineMs.load()));
  auto [ec, n] = co_await asio::async_read_until(c->sock, asio::dynamic_buffer(c->buf, kLineBuffer), '\n', kTuple);
  c->timer.cancel();
  if (ec) co_return std::unexpected(IoText(*c, ec));
  std::string line = c->buf.substr(0, n);
  c->buf.erase(0, n);
  co_return line;
}

// Skips the rest of an answer whose first lines were read: header lines up to the empty one,
// then a body of Content-Length bytes.
asio::awaitable<std::expected<void, std::string>> SkipAnswer(std::shared_ptr<Conn> c, std::vector<std::string> seen) {
  size_t length = 0;
  auto scan = [&](const std::string& line) {
    std::string lower;
    for (char ch : line) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (lower.rfind("content-length:", 0) == 0) length = std::strtoul(lower.c_str() + 15, nullptr, 10);
  };
  bool ended = false;
  for (const auto& l : seen) {
    if (l == "\r\n" || l == "\n") ended = true;
    if (!ended) scan(l);
  }
  for (int i = 0; !ended; ++i) {
    if (i == kMaxHeaderLines) co_return std::unexpected(std::string("answer header too long"));
    auto l = co_await ReadLine(c);
    if (!l) co_return std::unexpected(l.error());
    if (*l == "\r\n" || *l == "\n") break;
    scan(*l);
  }
  if (length > kMaxSkippedBody) co_return std::unexpected(std::string("answer body too long"));
  size_t have = std::min(length, c->buf.size());
  c->buf.erase(0, have);
  if (length > have) {
    std::string body(length - have, '\0');
    Arm(c, std::chrono::milliseconds(gLineMs.load()));
    auto [ec, n] = co_await asio::async_read(c->sock, asio::buffer(body), kTuple);
    c->timer.cancel();
    if (ec) co_return std::unexpected(IoText(*c, ec));
  }
  co_return std::expected<void, std::string>{};
}

std::string Between(const std::string& line, std::string_view start) {
  auto at = line.find(start);
  if (at == std::string::npos) return {};
  at += start.size();
  auto end = line.find('"', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void Close(const std::shared_ptr<Conn>& c) {
  boost::system::error_code ignored;
  c->timer.cancel();
  c->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c->sock.close(ignored);
}

// The host (brackets removed) and port of a parsed address, the port 554 when it has none.
std::pair<std::string, std::string> HostPort(const boost::urls::url_view& u) {
  std::string host(u.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, u.has_port() ? std::string(u.port()) : std::string("554")};
}

}  // namespace

// Credentials travel only in the Authorization header: a request line reaches the source's
// logs and every proxy on the way.
std::expected<ProbeTarget, std::string> OptionsTarget(std::string_view pullURL) {
  auto parsed = boost::urls::parse_uri(pullURL);
  if (!parsed) return std::unexpected("failed to parse RTSP URL: " + parsed.error().message());
  auto [host, port] = HostPort(*parsed);
  if (!parsed->has_userinfo()) return ProbeTarget{host, port, std::string(pullURL), {}, {}};
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  return ProbeTarget{host, port, std::string(u.buffer()), {}, {}};
}

std::expected<ProbeTarget, std::string> DescribeTarget(std::string_view pullURL) {
  auto parsed = boost::urls::parse_uri(pullURL);
  if (!parsed) return std::unexpected("failed to parse RTSP URL: " + parsed.error().message());
  boost::urls::url u(*parsed);
  auto first = pullURL.find("//");
  if (first == std::string_view::npos || pullURL.find("//", first + 2) != std::string_view::npos)
    return std::unexpected("invalid RTSP URL: " + Redact(pullURL));
  if (!u.has_port()) u.set_port_number(554);
  auto [host, port] = HostPort(u);
  std::string user = u.has_userinfo() ? u.user() : std::string();
  std::string password = u.has_password() ? u.password() : std::string();
  u.remove_userinfo();
  return ProbeTarget{host, port, std::string(u.buffer()), std::move(user), std::move(password)};
}

namespace {

using Probe = std::expected<bool, std::string>;

asio::awaitable<Probe> OptionsProbe(std::string pullURL) {
  slog::Debug("GetOptionsStatus", slog::String("pullURL", Redact(pullURL)));
  auto target = OptionsTarget(pullURL);
  if (!target) {
    slog::Debug("Parse pullURL error", slog::Err(target.error()));
    co_return std::unexpected(target.error());
  }
  auto c = std::make_shared<Conn>(co_await asio::this_coro::executor);
  if (auto d = co_await Dial(c, target->host, target->port); !d) {
    slog::Debug("DialTimeout error", slog::Err(d.error()));
    co_return std::unexpected("failed to connect to RTSP server: " + d.error());
  }
  if (auto w = co_await Write(c, "OPTIONS " + target->uri + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"); !w) {
    slog::Debug("Write error", slog::Err(w.error()));
    Close(c);
    co_return std::unexpected("failed to send OPTIONS request: " + w.error());
  }
  auto line = co_await ReadLine(c);
  Close(c);
  if (!line) {
    slog::Debug("ReadString error", slog::Err(line.error()));
    co_return std::unexpected("failed to read response: " + line.error());
  }
  co_return line->find("RTSP/1.0 200 OK") != std::string::npos;
}

std::string DescribeRequest(const std::string& uri, int cseq, const std::string& auth) {
  return "DESCRIBE " + uri + " RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: " + std::to_string(cseq) +
         "\r\nUser-Agent: Ombrino\r\n" + auth + "\r\n";
}

asio::awaitable<Probe> DescribeProbe(std::string pullURL) {
  auto target = DescribeTarget(pullURL);
  if (!target) co_return std::unexpected(target.error());
  auto [host, port, uri, user, pass] = *target;
  auto c = std::make_shared<Conn>(co_await asio::this_coro::executor);
  if (auto d = co_await Dial(c, host, port); !d)
    co_return std::unexpected("failed to connect to RTSP server: " + d.error());
  if (auto w = co_await Write(c, DescribeRequest(uri, 2, "")); !w) {
    Close(c);
    co_return std::unexpected(w.error());
  }
  auto status = co_await ReadLine(c);
  if (!status) {
    Close(c);
    co_return std::unexpected("failed to read response: " + status.error());
  }
  if (status->find("RTSP/1.0 200 OK") != std::string::npos) {
    slog::Debug("RTSP server is running and accessible.");
    Close(c);
    co_return true;
  }
  slog::Debug("RTSP server response indicates an issue.");
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    auto l = co_await ReadLine(c);
    if (!l) {
      Close(c);
      co_return std::unexpected("failed to read response: " + l.error());
    }
    lines.push_back(*l);
  }
  const std::string& challenge = lines[1];
  std::string realm = Between(challenge, "realm=\""), nonce = Between(challenge, "nonce=\"");
  if (challenge.find("username=\"") != std::string::npos) user = Between(challenge, "username=\"");
  // The rest of the refused answer goes first, so that the next line read is the new status.
  if (auto s = co_await SkipAnswer(c, lines); !s) {
    Close(c);
    co_return std::unexpected("failed to read response: " + s.error());
  }
  std::string response = calculateResponse(user, realm, pass, nonce, "DESCRIBE", uri);
  std::string auth = "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                     "\", uri=\"" + uri + "\", response=\"" + response + "\" \r\n";
  if (auto w = co_await Write(c, DescribeRequest(uri, 3, auth)); !w) {
    Close(c);
    co_return std::unexpected(w.error());
  }
  auto second = co_await ReadLine(c);
  Close(c);
  if (!second) co_return std::unexpected("failed to read response: " + second.error());
  if (second->find("RTSP/1.0 200 OK") != std::string::npos) {
    slog::Debug("RTSP server is running and accessible.");
    co_return true;
  }
  co_return std::unexpected("failed response: " + Trimmed(*second));
}

// The probe on a strand of its own: the deadline's handler and the socket never race.
asio::awaitable<Probe> OnStrand(asio::awaitable<Probe> (*probe)(std::string), std::string pullURL) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, probe(std::move(pullURL)), asio::use_awaitable);
}

}  // namespace

ProbeLimits ProbeLimitsNow() {
  return ProbeLimits{std::chrono::milliseconds(gConnectMs.load()), std::chrono::milliseconds(gLineMs.load())};
}

void SetProbeLimitsForTest(ProbeLimits l) {
  gConnectMs = l.connect.count();
  gLineMs = l.line.count();
}

std::string Redact(std::string_view url) {
  std::string out = base::RedactUserInfo(url);
  auto scheme = url.find("://");
  auto at = url.rfind('@');
  // A password with an unescaped "/", "?" or "#" hides the "@" from the authority: cut up to
  // the last "@" rather than show it.
  if (out == url && scheme != std::string_view::npos && at != std::string_view::npos && at > scheme)
    out = std::string(url.substr(0, scheme + 3)) + "***" + std::string(url.substr(at));
  return out;
}

std::string computeMD5(std::string_view text) { return sip::MD5Hex(text); }

std::string calculateResponse(const std::string& username, const std::string& realm, const std::string& password,
                              const std::string& nonce, const std::string& method, const std::string& uri) {
  std::string ha1 = computeMD5(username + ":" + realm + ":" + password);
  std::string ha2 = computeMD5(method + ":" + uri);
  std::string response = computeMD5(ha1 + ":" + nonce + ":" + ha2);
  slog::Debug("calculateResponse", slog::String("Calculated response:", response));
  return response;
}

asio::awaitable<std::expected<bool, std::string>> GetOptionsStatus(std::string pullURL) {
  return OnStrand(&OptionsProbe, std::move(pullURL));
}

asio::awaitable<std::expected<bool, std::string>> GetDescribeStatus(std::string pullURL) {
  return OnStrand(&DescribeProbe, std::move(pullURL));
}

}  // namespace pullcms
