// Upgraded sockets behind a real HTTP server, plain and TLS: messages both ways, read bounds,
// refused upgrades, peers that go idle or stop reading, and many sockets coming and going.
#include "lib/pkg/wsock/wsock.h"
#include "lib/pkg/wsock/wsock_testing.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/pkg/conc/executor.h"
#include "platform/http/router.h"
#include "platform/http/test/server_fixture.h"

namespace wsock {
namespace {

using namespace std::chrono_literals;
using wsocktest::Client;
using wsocktest::Eventually;

// An error_code is true when it holds an error, so each co_await in a condition leaves on failure.
// The parameter keeps the Conn alive while the coroutine runs.
boost::asio::awaitable<void> Echo(std::shared_ptr<Conn> c) {
  if (co_await c->Accept()) co_return;
  for (;;) {
    auto m = co_await c->Read();
    if (!m) break;
    auto data = std::make_shared<const std::string>(std::move(m->data));
    if (co_await c->Write(m->kind, data)) break;
  }
  c->Close();
}

// Writes 1 MiB messages without ever reading. Against a peer that takes nothing, the socket
// buffers fill up and a write stalls until its time limit ends it.
boost::asio::awaitable<void> Flood(std::shared_ptr<Conn> c) {
  if (co_await c->Accept()) co_return;
  auto big = std::make_shared<const std::string>(1 << 20, 'x');
  for (;;) {
    if (co_await c->Write(Kind::kBinary, big)) break;
  }
  c->Close();
}

// A server with an echo and a flood route. The handlers capture this, so a Fixture must stay where
// it was built. server is declared last and therefore destroyed first, while the router and
// options it uses still exist.
struct Fixture {
  explicit Fixture(Options o = {}, bool tls = false) : opts(o) {
    auto serve = [this](http::Context& c, bool flood) {
      auto conn = Upgrade(c, opts);
      // A refused Upgrade has written nothing, so an ordinary 400 with the reason can still be
      // sent.
      if (!conn) return c.String(400, conn.error());
      boost::asio::co_spawn((*conn)->Executor(), flood ? Flood(*conn) : Echo(*conn), boost::asio::detached);
    };
    router.GET("/echo", [serve](http::Context& c) { serve(c, false); });
    router.GET("/flood", [serve](http::Context& c) { serve(c, true); });
    server = std::make_unique<http::testing::TestServer>(router, http::ServerOptions{}, tls);
  }
  uint16_t Port() { return server->server().Port(); }
  Options opts;
  http::Router router;
  std::unique_ptr<http::testing::TestServer> server;
};

TEST(WebSocket, MessagesKeepTheirKindOverPlainAndTLS) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Fixture f({}, tls);
    auto c = Client::Dial(f.Port(), "/echo?x=1", tls);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write("{\"type\":\"ping\"}", true));
    auto m = c->Read();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->text);
    EXPECT_EQ(m->data, "{\"type\":\"ping\"}");
    // The length is given because the data contains a zero byte, at which a plain C string would
    // stop. The bytes are not valid UTF-8 either, so they could not pass as text.
    std::string bin("\x80\x08\x00\x01", 4);
    ASSERT_TRUE(c->Write(bin, false));
    m = c->Read();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->text);
    EXPECT_EQ(m->data, bin);
    c->Close();
    // The count is process-wide and falls only when the server's side has finished, so it is
    // waited for before the next round starts.
    EXPECT_TRUE(Eventually([] { return OpenConns() == 0; }));
  }
}

// Each case sends one message and expects either its first max bytes back or the end of the
// socket. For example, 40 bytes with max 16 and dropAfter 64 come back as 16, while 65 bytes
// exceed both bounds and end it.
TEST(WebSocket, ReadsAreBounded) {
  struct Case {
    const char* name;
    std::size_t max, dropAfter, sent;
    std::optional<std::size_t> echoed;  // nullopt: the socket ends
  } cases[] = {
      {"within", 16, 0, 16, 16},       {"longer ends", 16, 0, 17, std::nullopt},
      {"tail dropped", 16, 64, 40, 16}, {"too long even to drop", 16, 64, 65, std::nullopt},
      {"talk sized", 32768, 1 << 20, 40000, 32768},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.maxMessage = tc.max;
    o.dropAfter = tc.dropAfter;
    Fixture f(o);
    auto c = Client::Dial(f.Port(), "/echo");
    ASSERT_TRUE(c);
    std::string sent(tc.sent, 'a');
    // Letters in a cycle instead of one repeated character, so an echo of the wrong part of the
    // message would show.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(c->Write(sent));
    auto m = c->Read();
    if (!tc.echoed) {
      EXPECT_FALSE(m);
      EXPECT_EQ(c->CloseReason().code, boost::beast::websocket::close_code::too_big);
    } else {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, sent.substr(0, *tc.echoed));
    }
    c.reset();
    EXPECT_TRUE(Eventually([] { return OpenConns() == 0; }));
  }
}

// The answer to a raw request: its head and its body of Content-Length bytes.
std::string RawRequest(uint16_t port, const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  std::string got;
  char buf[4096];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // True once the head and the announced body are in. The connection may stay open after the
  // answer, so waiting for its end could block. A missing Content-Length counts as an empty body.
  auto complete = [&] {
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto cl = got.find("Content-Length: ");
    std::size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
    return got.size() >= end + 4 + len;
  };
  // The receive timeout makes recv fail after five seconds without data, so a missing answer ends
  // the loop instead of hanging the test.
  for (ssize_t n; !complete() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ::close(fd);
  return got;
}

// The cases fail CheckUpgrade at successive steps: no upgrade token, the wrong protocol, the wrong
// version, a key that is too short. The POST never gets that far, because the router has only GET
// routes and answers 404.
TEST(WebSocket, RequestsThatAreNoUpgradeAreRefused) {
  Fixture f;
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string ws = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string want;
  } cases[] = {
      {"plain get", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", "'upgrade' token not found"},
      {"no websocket", "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n\r\n",
       "'websocket' token not found"},
      {"old version", ws + "Sec-WebSocket-Version: 8\r\n" + key + "\r\n", "unsupported version"},
      {"bad key", ws + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: short\r\n\r\n", "Base64"},
      {"not get", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "404"},
  };
  for (const Case& tc : cases) {
    std::string got = RawRequest(f.Port(), tc.head);
    SCOPED_TRACE(std::string(tc.name) + ": " + got);
    if (tc.want == "404") {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 404"));
      continue;
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400"));
    EXPECT_NE(got.find(tc.want), std::string::npos);
  }
  // No waiting is needed here: a refused request never creates an Impl, so the count never rose.
  EXPECT_EQ(OpenConns(), 0u);
}

TEST(WebSocket, IdlePeerIsDropped) {
  Options o;
  // Beast pings at about half of this, 100 ms, and drops the peer when the whole time passes in
  // silence. The client answers pings only while it is inside a read.
  o.idle = 200ms;
  Fixture f(o);
  auto c = Client::Dial(f.Port(), "/echo");
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([] { return OpenConns() == 1; }));
  // The client reads nothing, so our ping goes unanswered.
  EXPECT_TRUE(Eventually([] { return OpenConns() == 0; }));
}

TEST(WebSocket, WriterToAPeerThatDoesNotReadIsEnded) {
  Options o;
  o.writeLimit = 200ms;
  // Turns the idle timeout off, so that only the write limit can end this socket.
  o.idle = 0ms;
  Fixture f(o);
  auto c = Client::Dial(f.Port(), "/flood");
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([] { return OpenConns() == 1; }));
  EXPECT_TRUE(Eventually([] { return OpenConns() == 0; }));
}

// Many sockets opened, used and ended cleanly or cut: none stays, and no thread is added.
TEST(WebSocket, ChurnLeavesNoSocketAndNoThread) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Fixture f({}, tls);
    auto round = [&](int n) {
      for (int i = 0; i < n; ++i) {
        auto c = Client::Dial(f.Port(), "/echo", tls);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Write("m" + std::to_string(i), true));
        // The remainders by 3 and by 2 mix the endings: the first four sockets already cover read
        // and unread echoes, each with a clean close and with a cut.
        if (i % 3 == 0) {
          auto m = c->Read();
          ASSERT_TRUE(m);
        }
        if (i % 2) c->Close();
        else c->Drop();
      }
    };
    // A first round lets the process start whatever threads it starts on demand, so the count
    // taken next is a settled baseline. A thread left behind per socket would show clearly after
    // 300 more, despite the slack of two.
    round(20);
    ASSERT_TRUE(Eventually([] { return OpenConns() == 0; }));
    std::size_t threads = conc::ProcessThreadCount();
    round(300);
    EXPECT_TRUE(Eventually([] { return OpenConns() == 0; }));
    EXPECT_LE(conc::ProcessThreadCount(), threads + 2);
  }
}

}  // namespace
}  // namespace wsock
