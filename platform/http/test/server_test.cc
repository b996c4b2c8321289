// The server against curl on the loopback: HTTP/1.1, h2c (prior knowledge and upgrade), TLS
// with ALPN, limits, time-outs and graceful shutdown.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/http/router.h"
#include "platform/http/taken_stream.h"
#include "platform/http/test/server_fixture.h"

namespace http {
namespace {

using namespace http::testing;

TEST(Server, ProtocolsOnOnePort) {
  Router r;
  Routes(r);
  TestServer s(r);
  // curl sends this as its Host header, and the handler puts it at the end of the body, so the
  // port must be the one the server really bound.
  std::string host = "127.0.0.1:" + std::to_string(s.server().Port());
  // What curl is told to use, the version curl reports back, and the protocol string the handler
  // itself sees.
  struct Case {
    std::string flag, version, proto;
  } cases[] = {
      {"--http1.1", "1.1", "HTTP/1.1"},
      {"--http2-prior-knowledge", "2", "HTTP/2.0"},
      {"--http2", "2", "HTTP/2.0"},  // Upgrade: h2c
  };
  for (const auto& tc : cases) {
    auto res = Curl({tc.flag, s.Url("/hello/bob")});
    EXPECT_EQ(res.status, 200) << tc.flag;
    EXPECT_EQ(res.version, tc.version) << tc.flag;
    EXPECT_EQ(res.body, "hello bob " + tc.proto + " plain 127.0.0.1 " + host) << tc.flag;

    auto post = Curl({tc.flag, "-d", "{\"a\":1}", s.Url("/echo")});
    EXPECT_EQ(post.status, 200) << tc.flag;
    // The echo answers with the body's length, a colon and the body: {"a":1} is 7 bytes, hence
    // "7:".
    EXPECT_EQ(post.body, "7:{\"a\":1}") << tc.flag;

    auto none = Curl({tc.flag, s.Url("/none")});
    EXPECT_EQ(none.status, 404) << tc.flag;
    EXPECT_EQ(none.body, "404 page not found") << tc.flag;
  }
  // Keep-alive: two requests, one connection.
  auto two = Curl({"--http1.1", s.Url("/hello/a"), s.Url("/hello/b")});
  EXPECT_EQ(two.connects, 0);  // the second transfer reused the first connection
}

TEST(Server, TlsWithAlpn) {
  Router r;
  Routes(r);
  // The third argument makes the test server speak TLS; curl then needs -k, which skips the
  // certificate check.
  TestServer s(r, {}, true);
  auto h2 = Curl({"-k", "--http2", s.Url("/hello/tls", true)});
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.version, "2");
  // Only the start is compared, because the Host part that follows holds a port that changes from
  // run to run.
  EXPECT_TRUE(h2.body.starts_with("hello tls HTTP/2.0 tls 127.0.0.1")) << h2.body;
  auto h1 = Curl({"-k", "--http1.1", "-d", "x", s.Url("/echo", true)});
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.version, "1.1");
  EXPECT_EQ(h1.body, "1:x");
}

TEST(Server, InlineHandlers) {
  Router r;
  Routes(r);
  ServerOptions o;
  // With zero handler threads the same routes must still answer under both protocols. The test
  // checks the answers, not the thread that gave them.
  o.handler_threads = 0;
  TestServer s(r, o);
  for (auto flag : {"--http1.1", "--http2-prior-knowledge"}) {
    auto res = Curl({flag, s.Url("/hello/x")});
    EXPECT_EQ(res.status, 200) << flag;
  }
}

// A route that says its requests never block runs them on the connection's loop (one loop:
// always the same thread, never a pool thread); the requests it does not accept, the other
// routes and streamed answers stay on the pool. Over HTTP/1.1, h2c and TLS.
TEST(Server, RoutesMarkedOnLoopRunOnTheLoop) {
  // Guards seen, which handlers fill from the loop thread and from pool threads.
  std::mutex mu;
  // Thread ids by label; a set, so that repeated requests on one thread count once.
  std::map<std::string, std::set<std::thread::id>> seen;
  auto record = [&](const std::string& what) {
    std::lock_guard lk(mu);
    seen[what].insert(std::this_thread::get_id());
  };
  Router r;
  r.Use([&](Context& c) {  // middleware runs where the route's handler does
    c.Header("X-Mw", "1");
    c.Next();
  });
  r.GET("/fast/*name", [&](Context& c) {
    // The route labels its own request by the same query test as the OnLoop predicate below, so
    // the two must change together.
    record(c.Req().raw_query == "loop=1" ? "fast" : "fast-pool");
    c.String(200, "fast " + std::string(c.Param("name")));
  });
  // The predicate is asked per request: "/fast/b?loop=1" may run on the loop while
  // "/fast/b?loop=0" goes to the pool. The route must already be registered, or OnLoop throws, as
  // checked below for "/nowhere".
  r.OnLoop("GET", "/fast/*name", [](const Request& req) { return req.raw_query == "loop=1"; });
  r.GET("/slow", [&](Context& c) {
    record("slow");
    c.String(200, "slow");
  });
  r.GET("/stream", [&](Context& c) {
    record("stream");
    c.Writer().WriteHeader(200);
    (void)c.Writer().WriteString("a");
    c.Writer().Flush();
    (void)c.Writer().WriteString("b");
  });
  EXPECT_THROW(r.OnLoop("GET", "/nowhere", [](const Request&) { return true; }), std::logic_error);
  for (bool tls : {false, true}) {
    // Each pass has its own server and loop thread; an id left from the cleartext pass could make
    // the "fast" set hold two.
    seen.clear();
    ServerOptions o;
    // With more than one loop, new connections could land on different threads, and the check for
    // exactly one id would not hold.
    o.loops = 1;
    // Hands the router's marks to the server, which asks this check where a request should run. It
    // is taken after the OnLoop calls above.
    o.on_loop = r.OnLoopCheck();
    TestServer s(r, o, tls);
    std::vector<std::string> flags = {"--http1.1", tls ? "--http2" : "--http2-prior-knowledge"};
    for (const auto& flag : flags) {
      for (int i = 0; i < 2; ++i) {  // new connections each time
        // The -i flag puts the response headers into the captured output, which is how the
        // middleware's header can be looked for in the body.
        auto a = Curl({"-k", flag, "-i", s.Url("/fast/a.m3u8?loop=1", tls)});
        EXPECT_EQ(a.status, 200) << flag;
        EXPECT_NE(a.body.find("fast /a.m3u8"), std::string::npos) << flag << a.body;
        std::string lower = a.body;
        // HTTP/2 carries header names in lower case and HTTP/1.1 as they were set, so both are
        // folded before the search. The cast to unsigned char is needed because tolower is
        // undefined for negative values.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(lower.find("x-mw: 1"), std::string::npos) << flag << a.body;
        EXPECT_EQ(Curl({"-k", flag, s.Url("/fast/b?loop=0", tls)}).body, "fast /b") << flag;
        EXPECT_EQ(Curl({"-k", flag, s.Url("/slow", tls)}).body, "slow") << flag;
        EXPECT_EQ(Curl({"-k", flag, s.Url("/stream", tls)}).body, "ab") << flag;
        // No route matches here, so the query alone must not upset the check: the answer is still
        // a plain 404.
        EXPECT_EQ(Curl({"-k", flag, s.Url("/none?loop=1", tls)}).status, 404) << flag;
      }
    }
    std::lock_guard lk(mu);
    // An assertion rather than an expectation, since the next line dereferences begin(), which an
    // empty set does not allow.
    ASSERT_EQ(seen["fast"].size(), 1u) << "tls " << tls;  // the one loop thread
    std::thread::id loop = *seen["fast"].begin();
    for (const char* pooled : {"fast-pool", "slow", "stream"}) {
      EXPECT_FALSE(seen[pooled].empty()) << pooled;
      EXPECT_FALSE(seen[pooled].contains(loop)) << pooled << " ran on the loop, tls " << tls;
    }
  }
}

TEST(Server, OversizedBodyAndHeaderAreRefusedCleanly) {
  Router r;
  Routes(r);
  ServerOptions o;
  // Both limits lie well below what is sent: a body of 8192 bytes against 1024, and a header value
  // of 4096 against 2048.
  o.max_body_bytes = 1024;
  o.max_header_bytes = 2048;
  TestServer s(r, o);
  std::string big(8192, 'x');
  fs::path f = TempDir() / "big.txt";
  std::ofstream(f) << big;
  for (auto flag : {"--http1.1", "--http2-prior-knowledge"}) {
    auto res = Curl({flag, "--data-binary", "@" + f.string(), s.Url("/echo")});
    EXPECT_EQ(res.status, 400) << flag;
    EXPECT_EQ(res.body, "too large") << flag;
    // Chunked upload past the limit.
    auto chunked = Curl({flag, "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + f.string(), s.Url("/echo")});
    // Over HTTP/1.1 a chunked upload declares no total length, so the limit can only be found by
    // counting the bytes as they arrive.
    EXPECT_EQ(chunked.status, 400) << flag;
    // The server still answers afterwards.
    EXPECT_EQ(Curl({flag, "-d", "ok", s.Url("/echo")}).body, "2:ok") << flag;
  }
  auto hdr = Curl({"--http1.1", "-H", "X-Big: " + std::string(4096, 'y'), s.Url("/hello/a")});
  // 431 is the status for request header fields that are too large, distinct from the 400 given
  // for the body.
  EXPECT_EQ(hdr.status, 431);
}

TEST(Server, ReadTimeoutCutsSlowRequests) {
  Router r;
  Routes(r);
  ServerOptions o;
  o.read_timeout = std::chrono::milliseconds(200);
  TestServer s(r, o);
  // The first request lacks the blank line that ends the header; the second promises 10 bytes of
  // body and sends 2. They cover a time-out in each phase of reading.
  const char* partial[] = {
      "GET /hello/a HTTP/1.1\r\nHost: x\r\n",                       // header never ends
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",  // body never ends
  };
  for (const char* p : partial) {
    // A raw socket, because curl would always send a complete request.
    int fd = Dial(s.server().Port());
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, p, std::strlen(p), 0), 0);
    EXPECT_EQ(ReadToClose(fd), "") << p;  // closed without an answer
    ::close(fd);
  }
}

TEST(Server, WriteTimeoutCutsSlowAnswers) {
  Router r;
  r.GET("/slow", [](Context& c) {
    // The answer is ready after 400 ms, 300 ms past the write time-out set below.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    c.String(200, "late");
  });
  r.GET("/fast", [](Context& c) { c.String(200, "fast"); });
  ServerOptions o;
  o.write_timeout = std::chrono::milliseconds(100);
  TestServer s(r, o);
  for (auto flag : {"--http1.1", "--http2-prior-knowledge"}) {
    // How the cut shows to the client is left open for both protocols; what matters is that the
    // late body does not arrive. The request to /fast then shows that the server still serves.
    EXPECT_NE(Curl({flag, s.Url("/slow")}).body, "late") << flag;
    EXPECT_EQ(Curl({flag, s.Url("/fast")}).body, "fast") << flag;
  }
}

// Holds a handler at a known point so that a test can act while the request is under way. The
// handler calls Enter, the test calls WaitEntered and later Open. Neither flag is ever reset, so
// once the gate is open later calls to Enter pass straight through.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void Enter() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    // The wait releases the mutex, which lets WaitEntered and Open take it. Both sides share one
    // condition variable, so each waits on its own flag and wakes with notify_all.
    cv.wait(lk, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock lk(mu);
    // The predicate is tested before sleeping, so it does not matter if the handler entered first.
    cv.wait(lk, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Server, GracefulShutdownWaitsForRequestsUnderWay) {
  for (auto flag : {"--http1.1", "--http2-prior-knowledge"}) {
    Router r;
    Gate gate;
    r.GET("/wait", [&](Context& c) {
      gate.Enter();
      c.String(200, "done");
    });
    TestServer s(r);
    auto req = std::async(std::launch::async, [&] { return Curl({flag, s.Url("/wait")}); });
    // Without this wait Shutdown could run before the request arrived, and there would be nothing
    // under way to wait for.
    gate.WaitEntered();
    // Runs on its own thread because Shutdown blocks until the handler is done, and the handler is
    // released further down by this one.
    auto shut = std::async(std::launch::async, [&] { return s.server().Shutdown(std::chrono::seconds(10)); });
    // New connections are refused once the listener is closed.
    for (int i = 0; i < 200; ++i) {
      int fd = Dial(s.server().Port());
      // The listener closes at some moment after Shutdown starts, so the test polls: up to 200
      // tries 5 ms apart, about a second. The check after the loop fails if connections were still
      // accepted at the end.
      if (fd < 0) break;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(Dial(s.server().Port()), 0) << flag;
    gate.Open();
    auto res = req.get();
    EXPECT_EQ(res.status, 200) << flag;
    EXPECT_EQ(res.body, "done") << flag;
    // A false Error means that the shutdown finished within its 10 seconds, after the held request
    // had been answered.
    EXPECT_FALSE(shut.get()) << flag;
    EXPECT_TRUE(IsServerClosed(s.Wait())) << flag;
  }
}

TEST(Server, ShutdownDeadlinePasses) {
  Router r;
  Gate gate;
  r.GET("/wait", [&](Context& c) {
    gate.Enter();
    c.String(200, "done");
  });
  TestServer s(r);
  auto req = std::async(std::launch::async, [&] { return Curl({"--http1.1", s.Url("/wait")}); });
  gate.WaitEntered();
  // The gate is still shut, so the request cannot finish and the 100 ms run out.
  Error e = s.server().Shutdown(std::chrono::milliseconds(100));
  EXPECT_EQ(e.code(), make_error_code(Errc::deadline_exceeded));
  // The handler has to be let go even though the deadline has passed, or it would wait in the gate
  // for good. Its answer comes too late to reach the client.
  gate.Open();
  EXPECT_NE(req.get().body, "done");
}

TEST(Server, NeverStartedShutsDownAtOnce) {
  Server s(ServerOptions{});
  EXPECT_FALSE(s.Shutdown(std::chrono::seconds(3)));
  // Serve after Shutdown reports the closed state instead of starting to accept.
  EXPECT_TRUE(IsServerClosed(s.Serve()));
}

TEST(Server, ListenErrors) {
  // Port 0 lets the system pick a free port; Port() then gives the number that the second server
  // tries to bind while the first still holds it.
  Server a(ServerOptions{.addr = "127.0.0.1:0"});
  ASSERT_FALSE(a.Listen());
  Server b(ServerOptions{.addr = "127.0.0.1:" + std::to_string(a.Port())});
  Error e = b.Listen();
  EXPECT_TRUE(e);
  EXPECT_NE(e.Text().find("address already in use"), std::string::npos) << e.Text();
  Server c(ServerOptions{});
  EXPECT_TRUE(c.ListenTLS("/nonexistent/cert.pem", "/nonexistent/key.pem"));
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// A streaming answer over HTTP/1.1: every Flush reaches the client while the handler runs.
TEST(Server, FlushStreamsChunks) {
  Router r;
  Gate gate;
  r.GET("/events", [&](Context& c) {
    c.Header("Content-Type", "text/event-stream");
    (void)c.Writer().WriteString("data: 1\n\n");
    c.Writer().Flush();
    gate.Enter();  // the first event is already with the client
    (void)c.Writer().WriteString("data: 2\n\n");
    c.Writer().Flush();
    (void)c.Writer().WriteString("data: 3\n\n");
  });
  TestServer s(r);
  int fd = Dial(s.server().Port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(fd, req.data(), req.size(), 0), 0);
  // The handler enters the gate only after its first Flush, so from here on the first event has
  // been flushed and the second not yet written.
  gate.WaitEntered();
  std::string got;
  char buf[4096];
  // TCP may deliver the head and the first chunk in separate pieces, so reads are gathered until
  // the event is seen.
  while (got.find("data: 1") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  // At the first Flush the total length is not known, so the answer must be chunked and carry no
  // length.
  EXPECT_EQ(got.find("Content-Length"), std::string::npos);
  gate.Open();
  while (got.find("0\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Each event is 9 bytes ("data: 2" is 7, plus two newlines), which gives the chunk size line
  // "9". The third event has no Flush after it and goes out when the handler returns, followed by
  // the zero chunk that ends the body.
  EXPECT_NE(got.find("9\r\ndata: 2\n\n\r\n9\r\ndata: 3\n\n\r\n0\r\n\r\n"), std::string::npos) << got;
  ::close(fd);
  // curl decodes the chunks (the gate stays open now).
  auto res = Curl({"--http1.1", s.Url("/events")});
  EXPECT_EQ(res.body, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
}

TEST(Server, FlushStreamsOverBothProtocols) {
  for (std::string flag : {"--http1.1", "--http2-prior-knowledge"}) {
    Router r;
    Gate gate;
    r.GET("/events", [&](Context& c) {
      (void)c.Writer().WriteString("data: 1\n\n");
      c.Writer().Flush();
      gate.Enter();
      (void)c.Writer().WriteString("data: 2\n\n");
    });
    TestServer s(r);
    // popen gives the output while curl is still running. -N turns off curl's output buffering,
    // and -m 20 ends a stuck transfer after 20 seconds.
    FILE* p = popen(("curl -s -N -m 20 " + flag + " " + s.Url("/events")).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    // The first event arrives while the handler still waits.
    while (got.find("data: 1\n\n") == std::string::npos) {
      // One byte at a time: a larger fread would block until its buffer was full or the stream
      // ended, while the handler waits for the gate that this thread opens.
      std::size_t n = fread(buf, 1, 1, p);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, "data: 1\n\n") << flag;
    gate.Open();
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
    pclose(p);
    EXPECT_EQ(got, "data: 1\n\ndata: 2\n\n") << flag;
  }
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// A raw client: sends the bytes at once and reads until the server closes.
// Wraps a writer the way capturing middlewares do.
class PassWriter final : public ResponseWriter {
 public:
  // Keeps only a reference, so the wrapped writer must outlive the wrapper; here both are used
  // within one handler call.
  explicit PassWriter(ResponseWriter& w) : w_(w) {}
  Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int s) override { w_.WriteHeader(s); }
  void WriteHeaderNow() override { w_.WriteHeaderNow(); }
  std::expected<std::size_t, std::error_code> Write(std::string_view d) override { return w_.Write(d); }
  std::expected<std::size_t, std::error_code> WriteString(std::string_view d) override { return w_.WriteString(d); }
  int Status() const override { return w_.Status(); }
  std::int64_t Size() const override { return w_.Size(); }
  bool Written() const override { return w_.Written(); }
  void Flush() override { w_.Flush(); }
  // Hijack and TakeStream are not overridden in this class, so calls to them go to the base class,
  // which can reach the real writer through this.
  ResponseWriter& Unwrap() override { return w_; }

 private:
  ResponseWriter& w_;
};

// The handler takes the connection over through a wrapper, reads what follows the request
// (partly handed over as buffered bytes) and answers raw bytes; the server adds nothing.
void TakeOverRoutes(Router& r, std::string* refused) {
  r.GET("/take", [](Context& c) {
    PassWriter pw(c.Writer());
    auto h = pw.Hijack();
    if (!h) {
      c.String(500, h.error().message());
      return;
    }
    EXPECT_FALSE(pw.Hijack()) << "a second take-over must fail";
    // Bytes that the server had read past the end of the request; they are no longer in the socket
    // and would be lost if only the descriptor were read.
    std::string got = h->buffered;
    char buf[64];
    // Five is the length of "EXTRA". If the server had buffered only "EX", the other three bytes
    // come from the socket.
    while (got.size() < 5) {
      ssize_t n = ::read(h->Fd(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply = "RAW:" + got;
    (void)!::write(h->Fd(), reply.data(), reply.size());
  });  // h closes the descriptor
  r.GET("/plain", [](Context& c) { c.String(200, "plain"); });
  r.GET("/refused", [refused](Context& c) {
    auto h = c.Writer().Hijack();
    *refused = h ? "taken" : h.error().message();
    // A refused take-over leaves the writer usable, so the handler can still answer as usual.
    c.String(200, "normal answer");
  });
}

TEST(Server, HijackHandsTheSocketOver) {
  struct Case {
    const char* name;
    int handler_threads;
    const char* proto;
  } cases[] = {{"pool HTTP/1.1", 256, "HTTP/1.1"}, {"pool HTTP/1.0", 256, "HTTP/1.0"}, {"inline HTTP/1.1", 0, "HTTP/1.1"}};
  for (const auto& tc : cases) {
    Router r;
    std::string refused;
    TakeOverRoutes(r, &refused);
    ServerOptions o;
    o.handler_threads = tc.handler_threads;
    o.read_timeout = std::chrono::seconds(2);  // must not cut the taken connection
    TestServer s(r, o);
    // The request has no body, so "EXTRA" after the blank line is not part of it and must reach
    // the handler that takes the connection.
    std::string req = std::string("GET /take ") + tc.proto + "\r\nHost: x\r\nConnection: keep-alive\r\n\r\nEXTRA";
    // Comparing everything received shows that the server put no status line or headers before the
    // raw bytes.
    EXPECT_EQ(RawExchange(s.server().Port(), req), "RAW:EXTRA") << tc.name;
    // The server still serves other connections afterwards.
    auto after = Curl({s.Url("/plain")});
    EXPECT_EQ(after.status, 200) << tc.name;
    EXPECT_EQ(after.body, "plain") << tc.name;
  }
}

TEST(Server, HijackIsRefusedOverHttp2AndTls) {
  Router r;
  std::string refused;
  TakeOverRoutes(r, &refused);
  {
    TestServer s(r);
    auto res = Curl({"--http2-prior-knowledge", s.Url("/refused")});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "normal answer");
    EXPECT_EQ(refused, std::make_error_code(std::errc::operation_not_supported).message());
  }
  // Emptied so that the TLS check below cannot pass on the message left by the HTTP/2 request.
  refused.clear();
  {
    TestServer s(r, {}, true);
    auto res = Curl({"-k", "--http1.1", s.Url("/refused", true)});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "normal answer");
    EXPECT_EQ(refused, std::make_error_code(std::errc::operation_not_supported).message());
  }
}

// Writes the parts through a taken answer (with the HTTP/1.x head first where the taker owes
// it), then ends it.
boost::asio::awaitable<void> WriteParts(std::shared_ptr<TakenStream> s) {
  namespace asio = boost::asio;
  // Kept in the coroutine's frame, because the buffers point into these strings and must stay
  // valid across each co_await.
  std::vector<std::string> parts;
  // The head gives no Content-Length and says the connection will close, so over HTTP/1.1 the
  // client takes the close as the end of the body.
  if (s->RawHead()) parts.push_back("HTTP/1.1 200 OK\r\nContent-Type: text/x-parts\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 3; ++i) parts.push_back("part" + std::to_string(i) + std::string(30000, '.'));
  for (const auto& p : parts) {
    // WriteSome may accept fewer bytes than offered. If 16384 of a part's 30005 bytes go out, the
    // next round offers the remaining 13621 from that offset.
    for (std::size_t off = 0; off < p.size();) {
      asio::const_buffer b(p.data() + off, p.size() - off);
      auto [ec, n] = co_await s->WriteSome(std::span<const asio::const_buffer>(&b, 1), asio::cancellation_slot());
      if (ec) co_return;
      off += n;
    }
  }
  // Marks the end of the answer; the client has no other sign that the third part was the last.
  s->Close();
}

// An answer taken over as a stream on TLS (HTTP/1.1, HTTP/2 by ALPN) and on cleartext
// HTTP/2: the taker's bytes are the body, the answer ends when the taker closes it; plain
// HTTP/1.x hands the descriptor over instead.
TEST(Server, TakeStreamServesAnEndlessBodyOverTlsAndHttp2) {
  Router r;
  std::string refused;
  r.GET("/parts", [&refused](Context& c) {
    PassWriter pw(c.Writer());
    pw.Headers().Set("Content-Type", "text/x-parts");
    auto ts = pw.TakeStream();
    if (!ts) {
      refused = ts.error().message();
      c.String(500, "not taken");
      return;
    }
    EXPECT_FALSE(pw.TakeStream()) << "a second take-over must fail";
    // The handler returns at once while the coroutine goes on writing on the stream's executor.
    // The shared pointer is passed by value, which keeps the stream alive after the handler's own
    // copy is gone.
    boost::asio::co_spawn((*ts)->Executor(), WriteParts(*ts), boost::asio::detached);
  });
  std::string want;
  // Must match what WriteParts builds: three parts of 30005 bytes, 90015 in all.
  for (int i = 0; i < 3; ++i) want += "part" + std::to_string(i) + std::string(30000, '.');
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> args;
  } cases[] = {{"h2c", false, {"--http2-prior-knowledge"}},
               {"h2 over TLS", true, {"-k", "--http2"}},
               {"HTTP/1.1 over TLS", true, {"-k", "--http1.1"}}};
  for (const auto& c : cases) {
    TestServer s(r, {}, c.tls);
    auto args = c.args;
    args.push_back(s.Url("/parts", c.tls));
    auto res = Curl(args);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, want) << c.name;
  }
  // Cleartext HTTP/1.1 is the case where TakeStream is refused; the handler records the error and
  // answers 500 through the same wrapper.
  TestServer plain(r);
  auto res = Curl({"--http1.1", plain.Url("/parts")});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(refused, std::make_error_code(std::errc::operation_not_supported).message());
}

}  // namespace
}  // namespace http
