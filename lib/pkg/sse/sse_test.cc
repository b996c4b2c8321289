// The events server behind a real HTTP server: plain HTTP/1.1 (the connection is taken
// over), TLS and cleartext HTTP/2 (the answer is taken as a stream).
#include "lib/pkg/sse/sse.h"
#include "lib/pkg/sse/sse_testing.h"
#include "lib/pkg/sse/trace_feed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/router.h"
#include "platform/http/test/server_fixture.h"

namespace sse {
namespace {

using namespace std::chrono_literals;

using ssetest::Eventually;
using ssetest::RawClient;

struct Fixture {
  explicit Fixture(Options o = {}, bool tls = false) : events(std::move(o)) {
    router.GET("/events", [this](http::Context& c) { events.ServeHTTP(c); });
    server = std::make_unique<http::testing::TestServer>(router, http::ServerOptions{}, tls);
  }
  uint16_t Port() { return server->server().Port(); }
  Server events;
  http::Router router;
  std::unique_ptr<http::testing::TestServer> server;
};

TEST(Events, WireFormOfAnEvent) {
  EXPECT_EQ(Format({"7", R"({"a":1})", ""}), "id: 7\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(Format({"", "x", "stats"}), "id: \ndata: x\nevent: stats\n\n");
}

TEST(Events, RefusedRequests) {
  Fixture f;
  struct Case {
    std::string target, header;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"/events", "", "HTTP/1.1 500"},
           {"/events?stream=a", "Last-Event-ID: abc\r\n", "HTTP/1.1 400"},
       }) {
    RawClient cl(f.Port(), c.target, c.header);
    ASSERT_TRUE(Eventually([&] { return cl.Got().find("\r\n\r\n") != std::string::npos; })) << c.target;
    EXPECT_TRUE(cl.Got().starts_with(c.want)) << cl.Got();
    EXPECT_NE(cl.Got().find(c.target == "/events" ? "Please specify a stream!" : "Last-Event-ID must be a number!"),
              std::string::npos);
  }
  EXPECT_FALSE(f.events.StreamExists("a"));
}

TEST(Events, SubscriberSeesOnlyLaterEventsInOrder) {
  Fixture f;
  f.events.CreateStream("s");
  f.events.Publish("s", {"0", "before", ""});  // nobody listens: lost
  RawClient cl(f.Port(), "/events?stream=s", "Last-Event-ID: 12\r\n");
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("s") == 1; }));
  for (int i = 1; i <= 3; ++i) f.events.Publish("s", {std::to_string(i), "d" + std::to_string(i), ""});
  ASSERT_TRUE(Eventually([&] { return cl.Got().find("id: 3\n") != std::string::npos; })) << cl.Got();
  std::string got = cl.Got();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(got.find("before"), std::string::npos);
  auto body = got.substr(got.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "id: 1\ndata: d1\n\nid: 2\ndata: d2\n\nid: 3\ndata: d3\n\n");
}

TEST(Events, LeavingTakesAnOrdinaryStreamAndItsOtherSubscribers) {
  std::mutex mu;
  std::vector<std::string> gone;
  Options o;
  o.OnUnsubscribe = [&](std::string_view id) {
    std::lock_guard lk(mu);
    gone.emplace_back(id);
  };
  Fixture f(o);
  RawClient a(f.Port(), "/events?stream=diag-1");  // a stream named by its subscriber
  RawClient b(f.Port(), "/events?stream=diag-1");
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("diag-1") == 2; }));
  a.Close();
  ASSERT_TRUE(Eventually([&] { return b.Ended(); }));
  EXPECT_FALSE(f.events.StreamExists("diag-1"));
  std::lock_guard lk(mu);
  EXPECT_EQ(gone, std::vector<std::string>{"diag-1"});
}

TEST(Events, ProtractedStreamOutlivesALeavingSubscriber) {
  Fixture f;
  f.events.CreateStream("protracted-sip-logs");
  RawClient a(f.Port(), "/events?stream=protracted-sip-logs");
  RawClient b(f.Port(), "/events?stream=protracted-sip-logs");
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("protracted-sip-logs") == 2; }));
  a.Close();
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("protracted-sip-logs") == 1; }));
  f.events.Publish("protracted-sip-logs", {"9", "still", ""});
  EXPECT_TRUE(Eventually([&] { return b.Got().find("data: still\n") != std::string::npos; }));
  EXPECT_FALSE(b.Ended());
  b.Close();
  EXPECT_TRUE(Eventually([&] { return !f.events.StreamExists("protracted-sip-logs"); }));
}

TEST(Events, FullSubscriberDropsInsteadOfBlockingThePublisher) {
  Options o;
  o.BufferSize = 4;
  Fixture f(o);
  RawClient cl(f.Port(), "/events?stream=s");
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("s") == 1; }));
  // Far more than the socket and the buffer hold: returns, whatever the reader does.
  std::string big(64 << 10, 'x');
  for (int i = 0; i < 2000; ++i) f.events.Publish("s", {std::to_string(i), big, ""});
  f.events.Publish("missing", {"1", "x", ""});
  EXPECT_FALSE(f.events.StreamExists("missing"));
}

TEST(Events, RemovedStreamDisconnectsAndANewOneIsLeftAlone) {
  Fixture f;
  RawClient a(f.Port(), "/events?stream=s");
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("s") == 1; }));
  f.events.RemoveStream("s");
  ASSERT_TRUE(Eventually([&] { return a.Ended(); }));
  RawClient b(f.Port(), "/events?stream=s");
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("s") == 1; }));
  f.events.Publish("s", {"1", "fresh", ""});
  EXPECT_TRUE(Eventually([&] { return b.Got().find("data: fresh") != std::string::npos; }));
  EXPECT_FALSE(b.Ended());
}

// TLS and cleartext HTTP/2 go through curl, which prints what it receives as it comes.
class CurlStream {
 public:
  explicit CurlStream(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::vector<char*> argv;
      static std::string curl = "curl";
      argv.push_back(curl.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("curl", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lk(mu_);
        got_.append(buf, n);
      }
      std::lock_guard lk(mu_);
      ended_ = true;
    });
  }
  ~CurlStream() {
    Stop();
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string got_;
  bool ended_ = false;
};

TEST(Events, TakenStreamTransports) {
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> flags;
  };
  for (const Case& c : std::vector<Case>{{"tls-h1", true, {"-k", "--http1.1"}},
                                         {"h2c", false, {"--http2-prior-knowledge"}},
                                         {"tls-h2", true, {"-k", "--http2"}}}) {
    SCOPED_TRACE(c.name);
    Fixture f({}, c.tls);
    std::vector<std::string> args = {"-sN"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(f.server->Url("/events?stream=t", c.tls));
    CurlStream cl(args);
    ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("t") == 1; }));
    f.events.Publish("t", {"1", "over-" + std::string(c.name), ""});
    EXPECT_TRUE(Eventually([&] { return cl.Got().find("data: over-" + std::string(c.name)) != std::string::npos; }))
        << cl.Got();
    cl.Stop();
    EXPECT_TRUE(Eventually([&] { return !f.events.StreamExists("t"); }));
  }
}


// Many subscribers join and leave while producers publish and streams are removed: nothing
// may be used after it went, and every stream ends up gone with its subscribers.
TEST(Events, ChurnOfJoinsLeavesAndRemovals) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int p = 0; p < 3; ++p)
    publishers.emplace_back([&, p] {
      for (int i = 0; !stop.load(); ++i) {
        f.events.Publish("s" + std::to_string(i % 4), {std::to_string(i), "x", ""});
        if (i % 50 == 0) f.events.RemoveStream("s" + std::to_string((i + p) % 4));
      }
    });
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 16; ++i) {
      std::string stream = (i % 2 ? "protracted-" : "s") + std::to_string(i % 4);
      clients.push_back(std::make_unique<RawClient>(f.Port(), "/events?stream=" + stream));
    }
    for (std::size_t i = 0; i < clients.size(); i += 3) clients[i]->Close();
  }
  stop = true;
  for (auto& t : publishers) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Eventually([&] { return !f.events.StreamExists("s" + std::to_string(i)); }));
    EXPECT_TRUE(Eventually([&] { return !f.events.StreamExists("protracted-" + std::to_string(i)); }));
  }
}

TEST(TraceFeed, DrainsWithoutWatchersAndCountsAcrossSubscribers) {
  auto texts = std::make_shared<conc::Chan<std::string>>(1000);
  auto events = std::make_shared<Server>();
  auto feed = TraceFeed::Start(texts, events);
  EXPECT_TRUE(events->StreamExists(kSipLogsStream));
  // Nobody watches: the queue is emptied all the same, so senders never wait.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(texts->TrySend("REGISTER " + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return feed->Count() == 1000; }));
  EXPECT_TRUE(texts->TrySend("x"));

  http::Router router;
  router.GET("/events", [&](http::Context& c) { events->ServeHTTP(c); });
  http::testing::TestServer srv(router);
  ASSERT_TRUE(Eventually([&] { return feed->Count() == 1001; }));
  RawClient cl(srv.server().Port(), "/events?stream=protracted-sip-logs");
  ASSERT_TRUE(Eventually([&] { return events->Subscribers(kSipLogsStream) == 1; }));
  ASSERT_TRUE(texts->TrySend("MESSAGE sip:34020000001320000001@3402000000 SIP/2.0"));
  ASSERT_TRUE(Eventually([&] { return cl.Got().find("id: 1002\n") != std::string::npos; })) << cl.Got();
  std::string got = cl.Got();
  auto data = got.substr(got.find("data: ") + 6);
  data = data.substr(0, data.find('\n'));
  auto j = nlohmann::json::parse(data);
  EXPECT_EQ(j["content"], "MESSAGE sip:34020000001320000001@3402000000 SIP/2.0");
  std::string t = j["time"];
  ASSERT_EQ(t.size(), 23u) << t;  // 2024-12-10 08:30:15.042
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[19], '.');
  feed->Stop();
}

}  // namespace
}  // namespace sse
