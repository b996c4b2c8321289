/*
 * Runs real servers on loopback ports and checks the options, the single start, the error queue,
 * shutdown and the open-file limit. Blocking starts run on async threads, and a test polls
 * BoundPort until it is no longer 0 before connecting. Requests go through the curl command, which
 * must be installed with HTTP/2 support.
 */
#include "lib/pkg/server/server.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "platform/http/router.h"

namespace {

// Returns the response body, or an empty string when curl fails, since its error output is
// discarded; -m 10 keeps a stuck request from hanging the test.
std::string Get(const std::string& flag, const std::string& url) {
  std::string cmd = "curl -s -m 10 " + flag + " '" + url + "' 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Server, PortOption) {
  struct Case {
    std::string port, addr;
  } cases[] = {{"10000", ":10000"}, {"127.0.0.1:10000", "127.0.0.1:10000"}, {":9", ":9"}};
  for (const auto& c : cases) {
    auto s = server::New(nullptr, {server::Port(c.port)});
    EXPECT_EQ(s->Platform().addr, c.addr);
  }
  auto s = server::New(nullptr, {server::ReadTimeout(std::chrono::seconds(3)), server::WriteTimeout(std::chrono::milliseconds(1500))});
  EXPECT_EQ(s->Platform().addr, ":8080");
  EXPECT_EQ(s->Platform().read_timeout, std::chrono::seconds(3));
  EXPECT_EQ(s->Platform().write_timeout, std::chrono::milliseconds(1500));
}

TEST(Server, StartsOnceServesBothProtocolsAndReportsClosed) {
  http::Router r;
  r.GET("/ping", [](http::Context& c) { c.String(200, "pong " + c.Req().proto); });
  // Port 0 lets the system pick a free port, which BoundPort reports once the server is listening.
  auto s = server::New(r.AsHandler(), {server::Port("127.0.0.1:0")});
  auto first = std::async(std::launch::async, [&] { s->Start(); });
  while (s->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = std::async(std::launch::async, [&] { s->Start(); });
  std::string url = "http://127.0.0.1:" + std::to_string(s->BoundPort()) + "/ping";
  EXPECT_EQ(Get("--http1.1", url), "pong HTTP/1.1");
  EXPECT_EQ(Get("--http2-prior-knowledge", url), "pong HTTP/2.0");
  // The second start serves nothing and waits for the first.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Nothing is queued while the server still runs.
  EXPECT_FALSE(s->Notify().TryRecv());
  EXPECT_FALSE(s->Shutdown());
  // Both starts must return after the shutdown: the first because serving ended, the second
  // because the first finished.
  first.get();
  second.get();
  auto e = s->Notify().Recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "http: Server closed");
  EXPECT_TRUE(s->Notify().Closed());
  EXPECT_FALSE(s->Notify().Recv());  // closed after its one value
}

TEST(Server, ListenFailureArrivesOnNotify) {
  auto a = server::New(nullptr, {server::Port("127.0.0.1:0")});
  auto t = std::async(std::launch::async, [&] { a->Start(); });
  while (a->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto b = server::New(nullptr, {server::Port("127.0.0.1:" + std::to_string(a->BoundPort()))});
  b->Start();  // ends at once
  // Start has returned, so the error is already queued and Recv does not block.
  auto e = b->Notify().Recv();
  ASSERT_TRUE(e);
  EXPECT_NE(e->Text().find("address already in use"), std::string::npos);
  auto tls = server::New(nullptr, {server::Port("127.0.0.1:0")});
  tls->StartTLS("/nonexistent.crt", "/nonexistent.key");
  EXPECT_TRUE(tls->Notify().Recv());
  // Needed before the end of the test: the future from std::async waits in its destructor until
  // a's Start returns.
  a->Shutdown();
}

TEST(Server, NeverStartedShutsDownQuietly) {
  auto s = server::New(nullptr, {server::Port("127.0.0.1:0")});
  EXPECT_FALSE(s->Shutdown());
  // Only a start fills and closes the queue, so it stays empty and open here.
  EXPECT_FALSE(s->Notify().TryRecv());
  EXPECT_FALSE(s->Notify().Closed());
}

TEST(Raise, SoftLimitUpToHard) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max >= 65535) {
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // New alone raises the limit, and the temporary server is destroyed at once without being
    // started.
    server::New(nullptr);
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, 65535u);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
    // The soft limit also moves down: 100 is lifted to 4096, which replaces the 65535 set by New.
    EXPECT_FALSE(server::Raise(100));  // at least 4096
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, 4096u);
  }
  // Above the hard limit: refused, nothing changes.
  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  // With no hard limit there is no higher value to ask for, and adding 1 could wrap around.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_TRUE(server::Raise(static_cast<std::uint64_t>(before.rlim_max) + 1));
    rlimit after{};
    getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  }
  // The limit belongs to the process, so it is put back for whatever runs next.
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
