// The listener under attack: oversized header and trailer fields, smuggling forms of
// Transfer-Encoding, slow heads, many connections from one peer and an exhausted descriptor
// table each end the offending connection and leave the port answering.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>

#include <dirent.h>
#include <fcntl.h>

#include <thread>

#include "platform/http/test/server_fixture.h"

namespace http {
namespace {

using namespace http::testing;

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed: what it answered is still to be read
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Exchange(std::uint16_t port, const std::string& req) {
  int fd = Dial(port);
  if (fd < 0) return "connect failed";
  SendAll(fd, req);
  std::string in = ReadToClose(fd);
  ::close(fd);
  return in;
}

int StatusOf(const std::string& resp) {
  if (!resp.starts_with("HTTP/1.1 ") || resp.size() < 12) return 0;
  return std::atoi(resp.substr(9, 3).c_str());
}

const std::string kGet = "GET /hello/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The two listeners of the process: the application API (read and write limits) and the
// stream server (the defaults).
std::vector<std::pair<std::string, ServerOptions>> Listeners() {
  ServerOptions app;
  app.read_timeout = std::chrono::seconds(10);
  app.write_timeout = std::chrono::seconds(10);
  return {{"application API", app}, {"stream server", ServerOptions{}}};
}

TEST(ServerLimits, OversizedFieldsAreRefusedAndThePortAnswers) {
  // Beast's field store holds a name or value below 65,534 bytes; heads stop at 1 MiB.
  const std::size_t sizes[] = {65533, 65534, 65535, 65536, (1u << 20) - 1, 1u << 20, (1u << 20) + 1};
  struct Place {
    const char* name;
    std::string (*request)(std::size_t n);
  } places[] = {
      {"header value",
       [](std::size_t n) { return "GET /hello/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(n, 'v') + "\r\n\r\n"; }},
      {"header name",
       [](std::size_t n) { return "GET /hello/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(n, 'n') + ": v\r\n\r\n"; }},
      {"chunked trailer value",
       [](std::size_t n) {
         return "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " +
                std::string(n, 't') + "\r\n\r\n";
       }},
  };
  for (auto& [kind, opts] : Listeners()) {
    Router r;
    Routes(r);
    TestServer s(r, opts);
    for (const auto& place : places)
      for (std::size_t n : sizes) {
        auto resp = Exchange(s.server().Port(), place.request(n));
        EXPECT_EQ(StatusOf(resp), n < 65534 ? 200 : 431) << kind << ", " << place.name << " of " << n;
        EXPECT_EQ(StatusOf(Exchange(s.server().Port(), kGet)), 200) << kind << ", after " << place.name << " of " << n;
      }
  }
}

// One request over TLS (no verification); what arrives until the server closes.
std::string TlsExchange(std::uint16_t port, const std::string& req) {
  int fd = Dial(port);
  if (fd < 0) return "connect failed";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string in;
  if (SSL_connect(ssl) == 1) {
    for (std::size_t off = 0; off < req.size();) {
      int n = SSL_write(ssl, req.data() + off, static_cast<int>(std::min<std::size_t>(req.size() - off, 1 << 16)));
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return in;
}

TEST(ServerLimits, OversizedFieldsOverTls) {
  Router r;
  Routes(r);
  TestServer s(r, {}, true);
  for (std::size_t n : {std::size_t{65533}, std::size_t{65534}, std::size_t{1u << 20}, std::size_t{(1u << 20) + 1}}) {
    auto resp = TlsExchange(s.server().Port(), "GET /hello/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(n, 'v') + "\r\n\r\n");
    EXPECT_EQ(StatusOf(resp), n < 65534 ? 200 : 431) << n;
    EXPECT_EQ(StatusOf(TlsExchange(s.server().Port(), kGet)), 200) << "after " << n;
  }
}

// HTTP/2 heads go through nghttp2, not Beast: large fields end that request at most.
TEST(ServerLimits, OversizedFieldsOverHttp2) {
  Router r;
  Routes(r);
  TestServer s(r);
  for (std::size_t n : {std::size_t{65533}, std::size_t{65534}, std::size_t{90000}}) {
    fs::path f = TempDir() / "h2hdr.txt";
    std::ofstream(f) << "X-Big: " << std::string(n, 'v') << "\n";
    auto big = Curl({"--http2-prior-knowledge", "-H", "@" + f.string(), s.Url("/hello/a")});
    EXPECT_NE(big.status, 500) << n;
    auto after = Curl({"--http2-prior-knowledge", s.Url("/hello/a")});
    EXPECT_EQ(after.status, 200) << "after " << n;
  }
}

TEST(ServerLimits, SmugglingFormsOfTransferEncodingAreRefused) {
  const std::string smuggled = "GET /hello/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = "0\r\n\r\n" + smuggled;
  const std::string cl = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"identity", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"},
      {"xchunked with a length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n" + cl},
      {"chunked not last", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"},
      {"a coding before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n"},
      {"length, then chunked", "POST /echo HTTP/1.1\r\nHost: x\r\n" + cl + "Transfer-Encoding: chunked\r\n"},
      {"chunked, then length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + cl},
      {"two fields", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"in HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"},
      {"space before the colon", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n"},
  };
  for (auto& [kind, opts] : Listeners()) {
    Router r;
    Routes(r);
    TestServer s(r, opts);
    for (const auto& tc : cases) {
      auto resp = Exchange(s.server().Port(), tc.head + "\r\n" + body);
      EXPECT_EQ(StatusOf(resp), 400) << kind << ", " << tc.name << ": " << resp;
      EXPECT_EQ(resp.find("smuggled"), std::string::npos) << kind << ", " << tc.name;
      EXPECT_EQ(resp.find("HTTP/1.1", 1), std::string::npos) << kind << ", " << tc.name << ": one answer, then the close";
    }
    // Plain chunked, in any letter case, is read.
    auto ok = Exchange(s.server().Port(),
                       "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(StatusOf(ok), 200) << kind << ": " << ok;
    EXPECT_TRUE(ok.ends_with("-1:hello")) << kind << ": " << ok;
  }
}

// Two Host fields name two origins; a conforming server refuses the request.
TEST(ServerLimits, TwoHostFieldsAreRefused) {
  for (auto& [kind, opts] : Listeners()) {
    Router r;
    Routes(r);
    TestServer s(r, opts);
    for (const char* second : {"Host: y\r\n", "host: x\r\n"}) {
      auto resp = Exchange(s.server().Port(), std::string("GET /hello/a HTTP/1.1\r\nHost: x\r\n") + second + "\r\n");
      EXPECT_EQ(StatusOf(resp), 400) << kind << ", " << second << resp;
    }
    EXPECT_EQ(StatusOf(Exchange(s.server().Port(), "GET /hello/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200)
        << kind;
  }
}

// Sends data a byte at a time, `gap` apart, and reports whether the server closed first.
bool ClosedWhileDribbling(int fd, std::string_view data, std::chrono::milliseconds gap) {
  for (char c : data) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) {
      char b[256];
      if (::recv(fd, b, sizeof b, 0) <= 0) return true;
    }
  }
  return false;
}

TEST(ServerLimits, SlowHeadsAreCut) {
  Router r;
  Routes(r);
  ServerOptions o;
  o.read_header_timeout = std::chrono::milliseconds(300);
  {
    TestServer s(r, o);
    std::string head = "GET /hello/a HTTP/1.1\r\nHost: x\r\n";
    while (head.size() < 3000) head += "X-Pad: y\r\n";  // never ends
    int fd = Dial(s.server().Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedWhileDribbling(fd, head, std::chrono::milliseconds(20))) << "HTTP/1.1 head";
    ::close(fd);

    fd = Dial(s.server().Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedWhileDribbling(fd, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", std::chrono::milliseconds(200))) << "HTTP/2 preface";
    ::close(fd);

    // A kept-alive connection waiting for its next head has the same limit.
    fd = Dial(s.server().Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /hello/a HTTP/1.1\r\nHost: x\r\n\r\n");
    auto resp = ReadToClose(fd);
    EXPECT_EQ(StatusOf(resp), 200) << resp;
    ::close(fd);
    EXPECT_EQ(StatusOf(Exchange(s.server().Port(), kGet)), 200);
  }
  {
    o.read_header_timeout = std::chrono::seconds(2);  // room for a handshake on a loaded machine
    TestServer s(r, o, true);
    int fd = Dial(s.server().Port());  // never says hello
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadToClose(fd), "") << "TLS handshake";
    ::close(fd);
    EXPECT_EQ(Curl({"-k", s.Url("/hello/a", true)}).status, 200);
  }
}

TEST(ServerLimits, ConnectionsPerPeerAreCapped) {
  Router r;
  Routes(r);
  ServerOptions o;
  o.max_conns_per_peer = 3;
  TestServer s(r, o);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(Dial(s.server().Port(), "127.0.0.1"));
  for (int fd : held) ASSERT_GE(fd, 0);
  int extra = Dial(s.server().Port(), "127.0.0.1");
  ASSERT_GE(extra, 0);
  SendAll(extra, kGet);
  EXPECT_EQ(ReadToClose(extra), "") << "a fourth connection is closed unanswered";
  ::close(extra);

  // Another peer is not held back.
  int other = Dial(s.server().Port(), "127.0.0.2");
  ASSERT_GE(other, 0);
  SendAll(other, kGet);
  EXPECT_EQ(StatusOf(ReadToClose(other)), 200);
  ::close(other);

  // A place freed is a place again (once the server has seen the close).
  ::close(held.back());
  held.pop_back();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    int fd = Dial(s.server().Port(), "127.0.0.1");
    SendAll(fd, kGet);
    status = StatusOf(ReadToClose(fd));
    ::close(fd);
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  for (int fd : held) ::close(fd);
}

// One past the highest descriptor open now: a limit above it keeps every one of them usable
// (the server's reserve among them), as a limit set at start does.
std::size_t DescriptorsInUse() {
  std::size_t top = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) top = std::max<std::size_t>(top, std::strtoul(e->d_name, nullptr, 10) + 1);
    ::closedir(d);
  }
  return top;
}

TEST(ServerLimits, OutOfDescriptorsThePortStillAnswers) {
  for (auto& [kind, opts] : Listeners()) {
    Router r;
    Routes(r);
    TestServer s(r, opts);
    // Served before, kept open past the window: at the limit the sanitizer cannot check a
    // virtual call it meets for the first time (it needs a pipe), so the loop's first
    // connection must not end there.
    int warm = Dial(s.server().Port());
    ASSERT_GE(warm, 0);
    SendAll(warm, "GET /hello/a HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first;
    char b[4096];
    while (!first.ends_with(" x")) {  // the body ends with the Host
      ssize_t n = ::recv(warm, b, sizeof b, 0);
      ASSERT_GT(n, 0) << kind;
      first.append(b, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(StatusOf(first), 200) << kind;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fill;
    {
      rlimit low = saved;
      low.rlim_cur = DescriptorsInUse() + 32;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fill.push_back(fd);
      // Room for the client's socket only: the server's accept meets the limit.
      ::close(fill.back());
      fill.pop_back();
      int c = Dial(s.server().Port());
      std::string got = c >= 0 ? ReadToClose(c) : "connect failed";
      if (c >= 0) ::close(c);
      for (int fd : fill) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &saved);
      EXPECT_EQ(got, "") << kind << ": the waiting connection is accepted and closed from the reserve";
    }
    EXPECT_EQ(StatusOf(Exchange(s.server().Port(), kGet)), 200) << kind << ": accepting again";
    ::close(warm);
  }
}

}  // namespace
}  // namespace http
