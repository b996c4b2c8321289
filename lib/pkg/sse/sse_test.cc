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

// Members are destroyed in reverse order, so the HTTP server goes before the router and the events
// server that its handler uses. The handler captures this, so a Fixture must stay where it was
// built.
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
  // An empty Event leaves its line out, but an empty ID still writes "id: ", as the second case
  // shows. The blank line at the end is what closes an event for the browser.
  EXPECT_EQ(Format({"7", R"({"a":1})", ""}), "id: 7\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(Format({"", "x", "stats"}), "id: \ndata: x\nevent: stats\n\n");
}

// Both refusals come from ReadStreamRequest, before the connection is taken, so the client gets an
// ordinary answer with a status and a text.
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
  // The second request did name stream "a", but ServeHTTP returns before it reaches the map, so a
  // refused request creates nothing.
  EXPECT_FALSE(f.events.StreamExists("a"));
}

TEST(Events, SubscriberSeesOnlyLaterEventsInOrder) {
  Options o;
  o.ReplayEvents = 0;  // keeps nothing for a late subscriber
  Fixture f(o);
  f.events.CreateStream("s");
  f.events.Publish("s", {"0", "before", ""});  // nobody listens: lost
  // The id 12 is higher than the ids published below. They must arrive all the same, because
  // Last-Event-ID filters kept events and not live ones.
  RawClient cl(f.Port(), "/events?stream=s", "Last-Event-ID: 12\r\n");
  // The client's constructor returns once the request is sent, not when the server has handled it.
  // With replay off, an event published before the join would be lost, so the test waits for the
  // count first.
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("s") == 1; }));
  for (int i = 1; i <= 3; ++i) f.events.Publish("s", {std::to_string(i), "d" + std::to_string(i), ""});
  ASSERT_TRUE(Eventually([&] { return cl.Got().find("id: 3\n") != std::string::npos; })) << cl.Got();
  std::string got = cl.Got();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(got.find("before"), std::string::npos);
  auto body = got.substr(got.find("\r\n\r\n") + 4);
  // Compares the whole body, so a lost, repeated or reordered event fails here, and so would chunk
  // framing around the events.
  EXPECT_EQ(body, "id: 1\ndata: d1\n\nid: 2\ndata: d2\n\nid: 3\ndata: d3\n\n");
}

// A subscriber that leaves takes only itself away, whatever the stream's name; the stream
// goes when nobody followed or fed it for the replay time.
TEST(Events, LeavingKeepsTheOtherSubscribersAndIdleStreamsAreSwept) {
  for (std::string name : {"diag-1", "protracted-sip-logs"}) {
    SCOPED_TRACE(name);
    // OnUnsubscribe runs on a connection's executor while the test thread reads gone, hence the
    // mutex. Both are declared before the Fixture and so outlive its server.
    std::mutex mu;
    std::vector<std::string> gone;
    Options o;
    // Short enough for the sweep at the end to find the stream expired soon after its last
    // subscriber left.
    o.ReplayFor = 20ms;
    o.OnUnsubscribe = [&](std::string_view id) {
      std::lock_guard lk(mu);
      gone.emplace_back(id);
    };
    Fixture f(o);
    RawClient a(f.Port(), "/events?stream=" + name);  // a stream named by its subscriber
    RawClient b(f.Port(), "/events?stream=" + name);
    ASSERT_TRUE(Eventually([&] { return f.events.Subscribers(name) == 2; }));
    a.Close();
    ASSERT_TRUE(Eventually([&] { return f.events.Subscribers(name) == 1; }));
    f.events.Publish(name, {"9", "still", ""});
    EXPECT_TRUE(Eventually([&] { return b.Got().find("data: still\n") != std::string::npos; })) << b.Got();
    EXPECT_FALSE(b.Ended());
    {
      std::lock_guard lk(mu);
      // Leave returns early while b is still in the list, so the first departure must not be
      // reported.
      EXPECT_TRUE(gone.empty());
    }
    b.Close();
    ASSERT_TRUE(Eventually([&] { return f.events.Subscribers(name) == 0; }));
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(gone, std::vector<std::string>{name});
    }
    // Leaving does not remove the stream; it only restarts its age. Sweep has to be called again
    // until more than 20 ms have passed since then.
    EXPECT_TRUE(Eventually([&] {
      f.events.Sweep();
      return !f.events.StreamExists(name);
    }));
  }
}

// What was published while nobody listened reaches the next subscriber, once, in order and
// within the count bound; a resumed subscriber is not given what it had seen.
TEST(Events, ReplaysWhatNobodyReceived) {
  struct Case {
    const char* name;
    std::size_t keep;
    std::string header;
    std::vector<std::string> published;
    std::string want;
  };
  // "newest two" publishes three events with room for two, so event 1 is trimmed. "resumed" has
  // seen up to 2 and gets only 3. In "no ids" the ids are empty and cannot be compared with 2, so
  // both events are sent.
  for (const Case& c : std::vector<Case>{
           {"all", 32, "", {"1", "2", "3"}, "id: 1\ndata: d1\n\nid: 2\ndata: d2\n\nid: 3\ndata: d3\n\n"},
           {"newest two", 2, "", {"1", "2", "3"}, "id: 2\ndata: d2\n\nid: 3\ndata: d3\n\n"},
           {"resumed", 32, "Last-Event-ID: 2\r\n", {"1", "2", "3"}, "id: 3\ndata: d3\n\n"},
           {"no ids", 32, "Last-Event-ID: 2\r\n", {"", ""}, "id: \ndata: d\n\nid: \ndata: d\n\n"},
       }) {
    SCOPED_TRACE(c.name);
    Options o;
    o.ReplayEvents = c.keep;
    Fixture f(o);
    f.events.CreateStream("run");
    for (const auto& id : c.published) f.events.Publish("run", {id, "d" + id, ""});
    RawClient first(f.Port(), "/events?stream=run", c.header);
    ASSERT_TRUE(Eventually([&] { return first.Body() == c.want; })) << first.Body();
    // The first subscriber emptied the kept events when it joined, so this one must start with
    // nothing.
    RawClient second(f.Port(), "/events?stream=run");
    // Without this wait, event 4 could go out while only the first client is listed, and the
    // second would never get it.
    ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("run") == 2; }));
    f.events.Publish("run", {"4", "live", ""});
    // An exact match: a second replay of the kept events would show up in front of event 4.
    ASSERT_TRUE(Eventually([&] { return second.Body() == "id: 4\ndata: live\n\n"; })) << second.Body();
  }
}

TEST(Events, OldEventsAreNotReplayedAndMissingStreamsKeepNothing) {
  Options o;
  o.ReplayFor = 1ms;
  Fixture f(o);
  f.events.CreateStream("old");
  f.events.Publish("old", {"1", "stale", ""});
  // Publish looks the stream up without creating it, so an event for an unknown name is dropped
  // and not kept.
  f.events.Publish("never-made", {"1", "lost", ""});
  EXPECT_FALSE(f.events.StreamExists("never-made"));
  std::this_thread::sleep_for(5ms);  // the event ages past the replay time
  // Joining sweeps first. The stream was last touched by the stale event, at least 5 ms ago
  // against a limit of 1 ms, so it is dropped with that event and made anew under the same name.
  RawClient cl(f.Port(), "/events?stream=old");
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("old") == 1; }));
  f.events.Publish("old", {"2", "fresh", ""});
  ASSERT_TRUE(Eventually([&] { return cl.Body() == "id: 2\ndata: fresh\n\n"; })) << cl.Body();
}

// A connection lives at most its lifetime; the subscriber is gone with it.
TEST(Events, LifetimeEndsTheConnection) {
  Options o;
  // Nothing is published here, so once the head is sent the Writer waits on its wake timer. The
  // lifetime timer must end it from there through Shut.
  o.MaxLifetime = 50ms;
  Fixture f(o);
  RawClient cl(f.Port(), "/events?stream=s");
  ASSERT_TRUE(Eventually([&] { return cl.Ended(); }));
  EXPECT_TRUE(cl.Got().starts_with("HTTP/1.1 200 OK\r\n")) << cl.Got();
  // The client can see the end before Leave has taken the subscriber off the list, so the count is
  // polled.
  EXPECT_TRUE(Eventually([&] { return f.events.Subscribers("s") == 0; }));
}

// A client that never reads: its writes stall and the subscriber is ended, not kept.
TEST(Events, StalledWriterIsEnded) {
  Options o;
  o.WriteStall = 100ms;
  o.BufferSize = 4;
  Fixture f(o);
  // A bare socket instead of RawClient, whose thread keeps reading and would never let a write
  // stall.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A small receive buffer, set before connecting, lets less data pass before the server's writes
  // block.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(f.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /events?stream=s HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("s") == 1; }));
  std::string big(1 << 20, 'x');
  // The kernel's socket buffers take the first data, so 1 MiB events are published until they are
  // full. Then one write hangs for 100 ms, the stall timer shuts the subscriber and the count
  // falls to 0.
  EXPECT_TRUE(Eventually([&] {
    f.events.Publish("s", {"1", big, ""});
    return f.events.Subscribers("s") == 0;
  }));
  ::close(fd);
}

// At most 4 events of 64 KiB wait in the queue, while the loop publishes 2000, about 125 MiB in
// all. Push drops the surplus and returns. How many arrive is left open, since that depends on the
// reader; the test passes by getting to its end.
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

// The second client reuses the name of a removed stream. When the first subscriber's Leave runs
// late it finds the new stream, but not itself in the list, so it must change nothing there.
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
  // The child's standard output becomes the pipe's write end and the parent closes its own copy.
  // The reader thread then sees the end of the data when curl exits; with that copy open, read
  // would never return 0. args is taken by value because execvp wants pointers to writable
  // characters.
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
  // The order matters: stopping curl closes the pipe's last writer, which ends the read loop and
  // lets join return. The descriptor is closed only when the thread no longer reads from it.
  ~CurlStream() {
    Stop();
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  // Waiting for the child after the signal leaves no zombie process. Setting pid_ to -1 makes a
  // second call do nothing, so a test may stop curl itself before the destructor does.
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
    // -N turns off curl's output buffering; with it on, a short event could sit inside curl while
    // the test waits. -s keeps the progress meter quiet.
    std::vector<std::string> args = {"-sN"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(f.server->Url("/events?stream=t", c.tls));
    CurlStream cl(args);
    ASSERT_TRUE(Eventually([&] { return f.events.Subscribers("t") == 1; }));
    f.events.Publish("t", {"1", "over-" + std::string(c.name), ""});
    EXPECT_TRUE(Eventually([&] { return cl.Got().find("data: over-" + std::string(c.name)) != std::string::npos; }))
        << cl.Got();
    // Killing curl drops the connection without any goodbye from the test. The server has to
    // notice on each transport and take the subscriber off the list.
    cl.Stop();
    EXPECT_TRUE(Eventually([&] { return f.events.Subscribers("t") == 0; }));
  }
}


// Many subscribers join and leave while producers publish and streams are removed: nothing
// may be used after it went, and every stream ends up gone with its subscribers.
TEST(Events, ChurnOfJoinsLeavesAndRemovals) {
  Options o;
  o.ReplayFor = 1ms;
  Fixture f(o);
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  // Three publishers share the names s0 to s3. Every 50th step removes a stream, shifted by p: at
  // step 50 publisher 0 removes s2 and publisher 1 removes s3.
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
      // Even clients follow s0 or s2, which the publishers also feed and remove. Odd ones follow
      // protracted-1 or protracted-3, which nobody publishes to or removes, so those streams go
      // only by being left and swept.
      std::string stream = (i % 2 ? "protracted-" : "s") + std::to_string(i % 4);
      clients.push_back(std::make_unique<RawClient>(f.Port(), "/events?stream=" + stream));
    }
    // Clients 0, 3, 6, 9, 12 and 15 close here, in the middle of the traffic; the other ten close
    // when the vector is destroyed at the end of the round.
    for (std::size_t i = 0; i < clients.size(); i += 3) clients[i]->Close();
  }
  // The publishers stop before the final check, since each event for an existing stream restarts
  // its age and each removal would hide a stream that leaving and sweeping failed to clear.
  stop = true;
  for (auto& t : publishers) t.join();
  EXPECT_TRUE(Eventually([&] {
    f.events.Sweep();
    return f.events.Streams() == 0;
  }));
}

TEST(TraceFeed, DrainsWithoutWatchersAndCountsAcrossSubscribers) {
  auto texts = std::make_shared<conc::Chan<std::string>>(1000);
  auto events = std::make_shared<Server>();
  auto feed = TraceFeed::Start(texts, events);
  EXPECT_TRUE(events->StreamExists(kSipLogsStream));
  // Nobody watches: the queue is emptied all the same, so senders never wait.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(texts->TrySend("REGISTER " + std::to_string(i)));
  // The count reaches 1000 with no subscriber on the stream, which shows that the feed takes texts
  // whether or not anyone is watching.
  ASSERT_TRUE(Eventually([&] { return feed->Count() == 1000; }));
  EXPECT_TRUE(texts->TrySend("x"));

  http::Router router;
  router.GET("/events", [&](http::Context& c) { events->ServeHTTP(c); });
  http::testing::TestServer srv(router);
  // The text "x" must be counted as 1001 before the client joins, so that the message sent
  // afterwards is number 1002.
  ASSERT_TRUE(Eventually([&] { return feed->Count() == 1001; }));
  RawClient cl(srv.server().Port(), "/events?stream=protracted-sip-logs");
  ASSERT_TRUE(Eventually([&] { return events->Subscribers(kSipLogsStream) == 1; }));
  ASSERT_TRUE(texts->TrySend("MESSAGE sip:34020000001320000001@3402000000 SIP/2.0"));
  // The id is 1002 and not 1: numbering belongs to the feed and does not start again for a new
  // subscriber.
  ASSERT_TRUE(Eventually([&] { return cl.Got().find("id: 1002\n") != std::string::npos; })) << cl.Got();
  std::string got = cl.Got();
  // The newest texts nobody saw come first; the one sent now is event 1002.
  auto data = got.substr(got.find("id: 1002\ndata: ") + 15);
  // The 15 added above is the length of "id: 1002\ndata: ". Cutting at the next newline leaves
  // only the JSON of that one event.
  data = data.substr(0, data.find('\n'));
  auto j = nlohmann::json::parse(data);
  EXPECT_EQ(j["content"], "MESSAGE sip:34020000001320000001@3402000000 SIP/2.0");
  std::string t = j["time"];
  // Date 10, space 1, time 8, point 1 and milliseconds 3 make 23 characters, which puts the space
  // at index 10 and the point at 19.
  ASSERT_EQ(t.size(), 23u) << t;  // 2024-12-10 08:30:15.042
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[19], '.');
  feed->Stop();
}


// What the SIP trace shows: credentials blanked, everything else as it came.
TEST(TraceFeed, RedactsCredentials) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Header names match in any case and stay as written, even with a space before the colon. In a
  // URI only the part between the user and the @ is blanked, so the port stays. The XML value
  // holds an @ itself and must go whole. After the blank line a header-like line is body text and
  // is kept.
  for (const Case& c : std::vector<Case>{
           {"digest",
            "REGISTER sip:3402000000 SIP/2.0\r\nAuthorization: Digest username=\"a\", response=\"9f\"\r\nCSeq: 2 "
            "REGISTER\r\n\r\n",
            "REGISTER sip:3402000000 SIP/2.0\r\nAuthorization: <redacted>\r\nCSeq: 2 REGISTER\r\n\r\n"},
           {"any case and proxy", "INVITE sip:x@y SIP/2.0\r\nproxy-authorization:Digest a=b\r\nAUTHORIZATION : z\r\n\r\n",
            "INVITE sip:x@y SIP/2.0\r\nproxy-authorization: <redacted>\r\nAUTHORIZATION : <redacted>\r\n\r\n"},
           {"uri password", "To: <sip:alice:s3cret@10.0.0.1:5060>\r\n\r\n", "To: <sip:alice:<redacted>@10.0.0.1:5060>\r\n\r\n"},
           {"xml password", "MESSAGE sip:a@b SIP/2.0\r\n\r\n<Config><PassWord>p@ss</PassWord><Name>n</Name></Config>",
            "MESSAGE sip:a@b SIP/2.0\r\n\r\n<Config><PassWord><redacted></PassWord><Name>n</Name></Config>"},
           {"body line that looks like a header", "MESSAGE sip:a@b SIP/2.0\r\n\r\nAuthorization: kept",
            "MESSAGE sip:a@b SIP/2.0\r\n\r\nAuthorization: kept"},
           {"plain", "SIP/2.0 200 OK\r\nTo: <sip:3402@3402000000>;tag=1\r\n\r\n",
            "SIP/2.0 200 OK\r\nTo: <sip:3402@3402000000>;tag=1\r\n\r\n"},
       }) {
    EXPECT_EQ(RedactSipText(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sse
