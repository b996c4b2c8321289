// The control-API client against two stream servers of this process on loopback ports
// (HTTP/2 from the first byte), selection among them with one that stops answering, and
// plain servers that redirect, stall or speak only HTTP/1.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/core/lookupd/lookupd.h"
#include "pkg/brisal/api.h"
#include "pkg/brisal/h2client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/logic/shipped_config_testing.h"

namespace brisal {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<logic::Config> VazConfig(const std::string& httpAddr) {
  auto cfg = logic::testing::ShippedVazConfig();
  cfg->RtmpConfig.Addr = "127.0.0.1:0";
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = httpAddr;
  cfg->HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr = "";
  cfg->RtspConfig.Enable = false;
  cfg->HttpNotifyConfig.Enable = false;
  cfg->RecordConfig = {};
  return cfg;
}

// A stream server running on its own thread until the object ends.
struct VazServer {
  explicit VazServer(const std::string& httpAddr = "127.0.0.1:0") {
    mgr = logic::NewServerManager({[&](logic::Option& o) { o.Config = VazConfig(httpAddr); }});
    loop = std::async(std::launch::async, [m = mgr] { return m->RunLoop(); });
    EXPECT_TRUE(mgr->WaitRunning(30000));
    addr = mgr->GetBoundAddrs().Http;
    port = addr.substr(addr.rfind(':') + 1);
  }
  ~VazServer() {
    mgr->Dispose();
    if (loop.valid()) loop.wait();
  }
  std::shared_ptr<logic::ServerManager> mgr;
  std::future<vornikerrors::Error> loop;
  std::string addr, port;
};

std::shared_ptr<conf::VAZ> Entry(const std::string& id, const std::string& port) {
  auto v = std::make_shared<conf::VAZ>();
  v->ServerID = id;
  v->LanIP = "127.0.0.1";
  v->HTTPPort = std::stoll(port);
  return v;
}

// A loopback port that nothing listens on.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

TEST(BrisalClient, CallsReachTheStreamServerOverHttp2) {
  VazServer a;
  auto groups = FindGroups("127.0.0.1", a.port);
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_TRUE(groups->empty());

  StatGroup g;
  g.StreamName = "stale";
  auto got = GetGroup("127.0.0.1", a.port, "34020000001320000001_34020000001320000002", g);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(g.StreamName, "");
  EXPECT_EQ(g.GetFrameNum(), 0);

  auto frame = GetIFrame(a.addr, "dev_ch", 1700000000);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "没有找到关键帧");
  auto del = DelRecord(a.addr, "nounderscore");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), "stream name is error");
  EXPECT_TRUE(RecordNotify(a.addr, "dev_ch", true));
  EXPECT_TRUE(SubscriptionNotify(a.addr, "dev_ch", "RTMPPUBSUB1"));

  // Many callers at once share one connection.
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!FindGroups("127.0.0.1", a.port)) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(BrisalClient, SelectionRotatesAndSkipsAServerThatStoppedAnswering) {
  auto a = std::make_unique<VazServer>();
  auto b = std::make_unique<VazServer>();
  const std::string bAddr = b->addr;
  lookupd::LoadBalancer::List list{Entry("A", a->port), Entry("B", b->port)};
  lookupd::LoadBalancer lb(list, [](const conf::VAZ& v) { return SharedClient().Unreachable(v.GetLocalVAZAddr(), 300ms); });
  // Lookup by id and the rotation over both answering servers.
  EXPECT_EQ(lb.SMSIDToIP("B")->HTTPPort, list[1]->HTTPPort);
  EXPECT_EQ(lb.SMSIDToIP("b").error(), "没有可用流媒体");
  auto call = [&] {
    auto v = lb.BestVAZ();
    EXPECT_TRUE(v);
    bool ok = v && FindGroups(v->LanIP, v->HTTP()).has_value();
    return std::pair{v ? v->ServerID : "", ok};
  };
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(call().first);
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "A", "B", "A"}));

  // B stops: the first call that lands on it fails, then only A is picked.
  b.reset();
  bool failed = false;
  for (int i = 0; i < 4 && !failed; ++i) failed = !call().second;
  ASSERT_TRUE(failed);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call(), (std::pair<std::string, bool>{"A", true}));

  // B comes back on its port: once its pause is over a pick lands on it and it stays in.
  b = std::make_unique<VazServer>(bAddr);
  bool back = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !back && std::chrono::steady_clock::now() < until;) {
    auto [id, ok] = call();
    back = id == "B" && ok;
    if (!back) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(back);
}

TEST(BrisalClient, EmptyListAndPlayAddresses) {
  lookupd::LoadBalancer::List list;
  lookupd::LoadBalancer lb(list, [](const conf::VAZ&) { return false; });
  EXPECT_EQ(lb.BestVAZ().error(), "没有可用的流媒体服务");
  EXPECT_EQ(lb.Count(), 0u);
  EXPECT_TRUE(lb.FindVAZ(false).empty());
  auto e = Entry("A", "28080");
  e->WanIP = "203.0.113.7";
  e->HTTPSPort = 24433;
  e->EnabledWanPull = true;
  list = {e, Entry("B", "1"), Entry("C", "2")};
  lb.Publish(list);
  auto rows = lb.FindVAZ(true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->FLVURL, "https://203.0.113.7:24433/flv/");
  EXPECT_EQ(rows[0]->WSFLVURL, rows[0]->FLVURL);
  EXPECT_EQ(rows[0]->WebrtcURL, "webrtc://203.0.113.7:24433/webrtc/play/live");
  EXPECT_EQ(rows[1]->HLSURL, "https://127.0.0.1:0/hls/");
  std::vector<std::string> picks;
  for (int i = 0; i < 4; ++i) picks.push_back(lb.BestVAZ()->ServerID);
  EXPECT_EQ(picks, (std::vector<std::string>{"B", "C", "A", "B"}));
  list.pop_back();  // fifth pick over two entries: 5 mod 2
  lb.Publish(list);
  EXPECT_EQ(lb.BestVAZ()->ServerID, "B");
}

// A plain HTTP/2 server on a free loopback port.
struct Plain {
  explicit Plain(http::Router& r) : srv({.addr = "127.0.0.1:0", .handler = r.AsHandler()}) {
    EXPECT_FALSE(srv.Listen());
    th = std::thread([this] { srv.Serve(); });
  }
  ~Plain() {
    srv.Close();
    th.join();
  }
  std::string Addr() { return "127.0.0.1:" + std::to_string(srv.Port()); }
  http::Server srv;
  std::thread th;
};

TEST(BrisalClient, RedirectsStallsEncodingAndUnreachableServers) {
  std::atomic<int> elsewhere{0};
  http::Router other;
  other.Any("/*any", [&](http::Context& c) { ++elsewhere, c.String(200, "{}"); });
  Plain o(other);

  http::Router r;
  std::string seenName;
  r.GET("/api/groups/records", [&](http::Context& c) { c.Redirect(302, "http://" + o.Addr() + "/api/groups/records"); });
  r.GET("/api/groups/:streamName", [&](http::Context& c) {
    seenName = std::string(c.Param("streamName"));
    c.JSONText(200, R"({"error_code":0,"desp":"","data":{"stream_name":"x"}})");
  });
  r.GET("/api/groups", [](http::Context& c) {
    std::this_thread::sleep_for(1500ms);
    c.JSONText(200, R"({"code":0,"msg":"success","data":[]})");
  });
  r.GET("/api/configs", [](http::Context& c) { c.JSONText(200, R"({"storage":{"path":"./r","days":7}})"); });
  Plain p(r);

  auto recs = FindRecords(p.Addr());
  ASSERT_FALSE(recs);
  EXPECT_EQ(recs.error(), "brisal:" + p.Addr() + " 返回错误 302 Found");
  EXPECT_EQ(elsewhere.load(), 0);

  // Query, fragment and escape characters stay inside the one path segment.
  EXPECT_EQ(EscapePathSegment("a/b ?#%_~.-"), "a%2Fb%20%3F%23%25_~.-");
  const std::string name = "a b?y=1&k#z%2F..";
  StatGroup g;
  auto pos = p.Addr().rfind(':');
  ASSERT_TRUE(GetGroup("127.0.0.1", p.Addr().substr(pos + 1), name, g));
  EXPECT_EQ(seenName, name);
  EXPECT_EQ(g.StreamName, "x");

  // A call that outlives its limit fails; the connection still serves the next one.
  H2Client quick({.timeout = 300ms});
  auto slow = quick.Do("GET", "http://" + p.Addr() + "/api/groups");
  EXPECT_FALSE(slow.ok());
  auto next = quick.Do("GET", "http://" + p.Addr() + "/api/configs");
  ASSERT_TRUE(next.ok()) << next.err;
  EXPECT_EQ(next.status, 200);
  auto cfg = GetConfig(p.Addr());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ((*cfg)->Storage.Days, 7);

  const std::string dead = "127.0.0.1:" + ClosedPort();
  EXPECT_EQ(GetConfig(dead).error(), "brisal:" + dead + " 无法连接");
  EXPECT_TRUE(SharedClient().Unreachable(dead, 60s));
  EXPECT_FALSE(SharedClient().Unreachable(p.Addr(), 60s));
}

TEST(BrisalClient, AConnectionTheServerClosedIsNotReused) {
  http::Router r;
  r.GET("/api/configs", [](http::Context& c) { c.JSONText(200, R"({"storage":{"days":3}})"); });
  http::Server srv({.addr = "127.0.0.1:0", .handler = r.AsHandler(), .h2_idle_timeout = 200ms});
  ASSERT_FALSE(srv.Listen());
  std::thread th([&] { srv.Serve(); });
  H2Client client;
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/api/configs";
  ASSERT_TRUE(client.Do("GET", url).ok());
  // The server ends the idle connection; the client notices and dials again.
  for (auto until = std::chrono::steady_clock::now() + 30s; client.Conns() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client.Conns(), 0u);
  auto again = client.Do("GET", url);
  EXPECT_TRUE(again.ok()) << again.err;
  EXPECT_EQ(again.status, 200);
  srv.Close();
  th.join();
}

TEST(BrisalClient, AServerThatSpeaksOnlyHttp1IsNotReached) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread th([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[512];
    (void)::recv(c, buf, sizeof buf, 0);
    const char resp[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
    ::close(c);
  });
  auto r = FindGroups("127.0.0.1", std::to_string(ntohs(a.sin_port)));
  th.join();
  ::close(fd);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace brisal
