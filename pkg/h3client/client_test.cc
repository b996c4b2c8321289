// The HTTP/3 client against the loopback server of this package, with certificates made here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "lib/pkg/conc/executor.h"
#include "pkg/h3client/client.h"
#include "pkg/h3client/test_certs.h"
#include "pkg/h3client/test_server.h"

namespace h3client {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::CertFiles;
using testing::Got;
using testing::Server;

// Byte i is i * 131 xor i >> 7, cut to eight bits. The product alone would repeat every 256 bytes;
// the shifted term changes every 128, so byte 0 is 0 while byte 256 is 2, and a lost or swapped
// block shows up in a comparison.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return s;
}

Answer Route(const Got& g) {
  if (g.path == "/json-refusal") return {500, "application/json", R"({"msg":"busy"})"};
  if (g.path == "/down") return {503, "text/plain", "down"};
  if (g.path == "/hang") return {.hang = true};
  return {200, "text/plain", "fine"};
}

// Waits for a condition the other side reaches on its own; false when it never does.
template <class F>
bool Eventually(F f) {
  // Up to 1000 rounds of 10 ms give the other side about ten seconds; f is asked once more after
  // the last sleep, so a change during that sleep still counts.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Opening an IPv6 socket can succeed on a host with no ::1 address, so the bind is tried as well;
// port 0 avoids a clash with a port in use.
bool HaveIPv6() {
  boost::asio::io_context ctx;
  boost::asio::ip::udp::socket s(ctx);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v6(), ec);
  if (!ec) s.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

class H3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's directory; remove_all clears what an earlier run under the same id may have left.
    dir_ = fs::temp_directory_path() / ("h3client_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "good");
    fs::create_directories(dir_ / "other");
    // Both literal addresses and the name are covered, since the tests connect by all three;
    // other_ is made for a name that no URL here uses, so it fails the name check even when its
    // authority is trusted.
    good_ = testing::MakeCerts((dir_ / "good").string(), {"127.0.0.1", "::1", "localhost"});
    other_ = testing::MakeCerts((dir_ / "other").string(), {"other.example"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Server> Serve(const CertFiles& c, std::string host = "127.0.0.1") {
    return std::make_unique<Server>(testing::ServerOptions{c.cert, c.key, std::move(host)}, Route);
  }
  static std::string Url(const Server& s, const std::string& path, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(s.Port()) + path;
  }
  static Request Post(std::string url, std::string body = "{}") {
    return Request{"POST", std::move(url), {{"Content-Type", "application/json"}}, std::move(body), nullptr};
  }

  fs::path dir_;
  CertFiles good_, other_;
};

TEST_F(H3ClientTest, AnswersComeBackAsTheServerGaveThem) {
  auto srv = Serve(good_);
  Client c({.ca_file = good_.ca});
  struct Case {
    std::string path;
    bool read_body;
    int status;
    std::string line, body;
  } cases[] = {
      {"/ok", true, 200, "200 OK", "fine"},
      {"/json-refusal", true, 500, "500 Internal Server Error", R"({"msg":"busy"})"},
      {"/down", true, 503, "503 Service Unavailable", "down"},
      {"/down", false, 503, "503 Service Unavailable", ""},  // the caller did not want it
  };
  for (const auto& k : cases) {
    Request req = Post(Url(*srv, k.path), R"({"path":"/x"})");
    if (!k.read_body) req.read_body = [](int) { return false; };
    auto r = c.Do(std::move(req));
    // A 500 or 503 is still a successful result; the error side is for requests that got no
    // response.
    ASSERT_TRUE(r) << k.path << ": " << r.error();
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(r->status_line, k.line) << k.path;
    EXPECT_EQ(r->body, k.body) << k.path;
  }
  auto got = srv->Requests();
  ASSERT_EQ(got.size(), std::size(cases));
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/ok");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].body, R"({"path":"/x"})");
}

// Bodies past one datagram, past the server's stream window (256 KiB) and its connection
// window (1 MiB) wait for credit and arrive whole.
TEST_F(H3ClientTest, RequestBodiesArriveIntact) {
  auto srv = Serve(good_);
  Client c({.ca_file = good_.ca});
  // 300 << 10 is 307200 bytes, past the stream window of 262144 but within the connection window;
  // 1 << 20 fills the latter with body alone, and 4097 more go past it.
  const std::size_t sizes[] = {0, 1, 1500, 300 << 10, 1 << 20, (1 << 20) + 4097};
  for (std::size_t n : sizes) {
    auto r = c.Do(Post(Url(*srv, "/ok"), Pattern(n)));
    ASSERT_TRUE(r) << n << ": " << r.error();
    EXPECT_EQ(r->status, 200) << n;
  }
  auto got = srv->Requests();
  ASSERT_EQ(got.size(), std::size(sizes));
  // EXPECT_TRUE on == keeps a mismatch from printing up to a megabyte of binary; the size names
  // the case instead.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].body == Pattern(sizes[i])) << sizes[i];
}

TEST_F(H3ClientTest, ReachesTheServerByAddressAndByName) {
  if (!HaveIPv6()) GTEST_SKIP() << "no IPv6 loopback";
  auto srv = Serve(good_, "::");  // IPv4 and IPv6
  Client c({.ca_file = good_.ca});
  for (const char* host : {"127.0.0.1", "[::1]", "localhost"}) {
    auto r = c.Do(Post(Url(*srv, "/ok", host)));
    ASSERT_TRUE(r) << host << ": " << r.error();
    EXPECT_EQ(r->status, 200) << host;
  }
}

TEST_F(H3ClientTest, RefusesWhatItCannotTrust) {
  auto good = Serve(good_);
  auto other = Serve(other_);
  struct Case {
    const char* what;
    const Server* srv;
    std::string ca, scheme, want;
  } cases[] = {
      {"authority not trusted", good.get(), "", "https", "failed to verify the server's certificate"},
      {"authority not trusted", good.get(), other_.ca, "https", "issuer is unknown"},
      {"certificate for another name", other.get(), other_.ca, "https", "does not match"},
      {"authority file missing", good.get(), (dir_ / "none.pem").string(), "https", "read CA file"},
      {"not https", good.get(), good_.ca, "http", "unsupported protocol scheme"},
  };
  for (const auto& k : cases) {
    Client c({.ca_file = k.ca});
    std::string url = Url(*k.srv, "/ok");
    // Overwrites the five letters of https: with http the URL loses its s, with https it stays as
    // it was.
    url.replace(0, 5, k.scheme);
    auto r = c.Do(Post(url));
    ASSERT_FALSE(r) << k.what << ": status " << r->status;
    EXPECT_NE(r.error().find(k.want), std::string::npos) << k.what << ": " << r.error();
  }
  // The refusal has to come before a request is sent: neither server may have recorded one.
  EXPECT_TRUE(good->Requests().empty());
  EXPECT_TRUE(other->Requests().empty());
}

TEST_F(H3ClientTest, TransportFailuresEndTheRequest) {
  auto srv = Serve(good_);
  boost::asio::io_context ctx;
  // Being bound keeps the port open, so datagrams sent there queue up unread instead of drawing a
  // port-unreachable reply; the client sees silence, not a refusal.
  boost::asio::ip::udp::socket silent(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});  // reads nothing
  uint16_t closed_port;
  {
    // Port 0 lets the system pick a free port; the socket closes at the end of the block, so this
    // test no longer holds the port when the client sends to it.
    boost::asio::ip::udp::socket s(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = s.local_endpoint().port();
  }
  struct Case {
    const char* what;
    std::string url, want;
  } cases[] = {
      {"nothing listening", "https://127.0.0.1:" + std::to_string(closed_port) + "/ok", "refused"},
      {"peer never answers the handshake", "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ok",
       "context deadline exceeded"},
      {"server never answers the request", Url(*srv, "/hang"), "context deadline exceeded"},
  };
  Client c({.ca_file = good_.ca, .timeout = std::chrono::milliseconds(300)});
  for (const auto& k : cases) {
    auto r = c.Do(Post(k.url));
    ASSERT_FALSE(r) << k.what;
    EXPECT_NE(r.error().find(k.want), std::string::npos) << k.what << ": " << r.error();
  }
  // The count may fall a moment after the result is delivered, hence the wait instead of a plain
  // check.
  EXPECT_TRUE(Eventually([&] { return c.Pending() == 0; }));
}

TEST_F(H3ClientTest, ServerGoneMidRequest) {
  auto srv = Serve(good_);
  // 60 s is far beyond what the test should take, so the request ends by the server's close and
  // not by its own limit.
  Client c({.ca_file = good_.ca, .timeout = std::chrono::seconds(60)});
  auto f = c.Start(Post(Url(*srv, "/hang")));
  // Once the server has recorded the request the handshake has got far enough to carry it; closing
  // sooner could end in a handshake failure with another text.
  ASSERT_TRUE(Eventually([&] { return srv->Requests().size() == 1; }));
  srv.reset();  // closes its connections
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("closed by the peer"), std::string::npos) << r.error();
  EXPECT_TRUE(Eventually([&] { return c.Pending() == 0; }));
}

TEST_F(H3ClientTest, ClientGoneMidRequest) {
  auto srv = Serve(good_);
  std::future<Result> f;
  {
    Client c({.ca_file = good_.ca, .timeout = std::chrono::milliseconds(300)});
    f = c.Start(Post(Url(*srv, "/hang")));
  }
  auto r = f.get();  // the request still ends at its limit
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "context deadline exceeded");
}

// Every request gives back its sockets, connections and state; no thread is added per request.
TEST_F(H3ClientTest, ChurnLeavesNothingBehind) {
  auto srv = Serve(good_);
  Client c({.ca_file = good_.ca});
  ASSERT_TRUE(c.Do(Post(Url(*srv, "/ok"))));  // the shared loop is up
  // Counted after the first request, since the loop's own thread would otherwise show up as
  // growth.
  const std::size_t threads = conc::ProcessThreadCount();
  for (int i = 0; i < 200; ++i) {
    auto r = c.Do(Post(Url(*srv, "/ok"), std::to_string(i)));
    ASSERT_TRUE(r) << i << ": " << r.error();
    ASSERT_EQ(r->status, 200);
  }
  std::vector<std::future<Result>> at_once;
  // Odd i go to /ok and even i to /down, so a response handed to the wrong request shows in the
  // status.
  for (int i = 0; i < 20; ++i) at_once.push_back(c.Start(Post(Url(*srv, i % 2 ? "/ok" : "/down"), Pattern(4000))));
  for (int i = 0; i < 20; ++i) {
    auto r = at_once[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_EQ(r->status, i % 2 ? 200 : 503);
  }
  EXPECT_EQ(conc::ProcessThreadCount(), threads);
  EXPECT_TRUE(Eventually([&] { return c.Pending() == 0; })) << c.Pending();
  EXPECT_TRUE(Eventually([&] { return srv->Connections() == 0; })) << srv->Connections();
  // One warm-up request, 200 in turn and 20 at once.
  EXPECT_EQ(srv->Requests().size(), 221u);
}

}  // namespace
}  // namespace h3client
