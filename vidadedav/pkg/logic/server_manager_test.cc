// The manager in-process on loopback ports: start and disposal, listeners and their ports,
// events, and real peers (ffmpeg publishing RTMP, ffprobe and a WebSocket client playing).
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/logic/loopback_testing.h"
#include "vidadedav/pkg/logic/shipped_config_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/pkg/conc/executor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/notify.h"
#include "vidadedav/pkg/rtmp/pull_session.h"
#include "vidadedav/utils/vornikmd5/md5.h"
#include "lib/pkg/web/jsonx.h"

extern char** environ;

namespace logic {
namespace {

using namespace std::chrono_literals;
using testing::ConnectLoopback;
using testing::Exchange;
namespace asio = boost::asio;

// Every event the manager raises, in order.
class RecordingNotify final : public INotifyHandler {
 public:
  void Dispose() override { add("dispose", ""); }
  void OnHlsMakeFmp4(base::HlsMakeFmp4Info) override {}
  void OnHlsMakeTs(base::HlsMakeTsInfo) override {}
  void OnPubStart(base::PubStartInfo i) override { add("pub_start", i.SessionEventCommonInfo.EventCommonInfo.StreamName); }
  void OnPubStop(base::PubStopInfo i) override { add("pub_stop", i.SessionEventCommonInfo.EventCommonInfo.StreamName); }
  void OnRelayPullStart(base::PullStartInfo) override {}
  void OnRelayPullStop(base::PullStopInfo) override {}
  void OnReportFrameInfo(base::FramesInfo) override {}
  void OnReportStat(base::StatInfo i) override { add("stat", i.Stat ? i.Stat->StreamName : ""); }
  void OnRtmpConnect(base::RtmpConnectInfo i) override { add("connect", i.EventCommonInfo.AppName); }
  void OnServerStart(base::MorvoInfo i) override { add("server_start", i.MorvoVersion); }
  void OnSubStart(base::SubStartInfo i) override {
    add("sub_start", i.SessionEventCommonInfo.Protocol + ":" + i.SessionEventCommonInfo.EventCommonInfo.StreamName);
  }
  void OnSubStop(base::SubStopInfo i) override {
    add("sub_stop", i.SessionEventCommonInfo.Protocol + ":" + i.SessionEventCommonInfo.EventCommonInfo.StreamName);
  }
  void OnUpdate(base::UpdateInfo i) override { add("update", std::to_string(i.Groups.size())); }

  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits until the event has been seen (true) or the time is up.
  bool WaitFor(const std::string& ev, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return std::find(events_.begin(), events_.end(), ev) != events_.end(); });
  }

 private:
  void add(const std::string& kind, const std::string& what) {
    std::lock_guard lk(mu_);
    events_.push_back(kind + " " + what);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

std::shared_ptr<Config> TestConfig() {
  auto cfg = testing::ShippedVazConfig();
  cfg->RtmpConfig.Addr = "127.0.0.1:0";
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = "127.0.0.1:0";
  cfg->HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr = "";
  cfg->RtspConfig.Enable = false;
  cfg->HttpNotifyConfig.Enable = false;
  cfg->RecordConfig = {};
  return cfg;
}

// A manager running on its own thread until the fixture ends.
struct Running {
  explicit Running(std::shared_ptr<Config> cfg, std::shared_ptr<IAuthentication> auth = nullptr)
      : notify(std::make_shared<RecordingNotify>()) {
    mgr = NewServerManager({[&](Option& o) {
      o.Config = cfg;
      o.NotifyHandler = notify;
      o.Authentication = auth;
    }});
    loop = std::async(std::launch::async, [m = mgr] { return m->RunLoop(); });
    EXPECT_TRUE(mgr->WaitRunning(20000));
    addrs = mgr->GetBoundAddrs();
  }
  ~Running() {
    mgr->Dispose();
    if (loop.valid()) loop.wait();
  }
  std::string RtmpUrl(const std::string& path) const { return "rtmp://" + addrs.Rtmp + path; }
  std::string HttpUrl(const std::string& path) const { return "http://" + addrs.Http + path; }
  uint16_t HttpPort() const { return static_cast<uint16_t>(std::stoi(addrs.Http.substr(addrs.Http.rfind(':') + 1))); }

  std::shared_ptr<RecordingNotify> notify;
  std::shared_ptr<ServerManager> mgr;
  std::future<vornikerrors::Error> loop;
  BoundAddrs addrs;
};

// A child process that the test ends.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), environ) != 0) pid_ = -1;
  }
  ~Proc() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // The exit status, waiting at most limit; -1 when it had to be killed.
  int Wait(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    Stop();
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Long enough to outlast a test on a loaded machine; the tests stop their publishers.
std::unique_ptr<Proc> Publish(const std::string& url, int seconds = 120) {
  return std::make_unique<Proc>(std::vector<std::string>{
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
      "lavfi", "-i", "sine", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
      "-c:a", "aac", "-f", "flv", url});
}

// A camera-like stream: 25 fps, a key frame every 2 s, B-frames, AAC at the given rate.
std::unique_ptr<Proc> PublishCamera(const std::string& url, int audioRate) {
  return std::make_unique<Proc>(std::vector<std::string>{
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
      "lavfi", "-i", "sine=sample_rate=" + std::to_string(audioRate), "-t", "120", "-c:v", "libx264", "-preset",
      "ultrafast", "-g", "50", "-bf", "2", "-c:a", "aac", "-f", "flv", url});
}

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The codec names ffprobe finds, one per line ("h264\naac\n").
std::string ProbeCodecs(const std::string& url) {
  return Run("timeout 30 ffprobe -v error -rw_timeout 15000000 -show_entries stream=codec_name -of csv=p=0 '" + url +
             "' 2>/dev/null");
}

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

bool PortFree(const std::string& hostPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

template <class P>
bool WaitFor(P pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Anyone may ask for any name while stream authentication is off: every such player request
// makes a group. The groups tick, report and, once their players leave, remove themselves,
// all without a thread of their own.
TEST(ServerManager, PlayerRequestsForUnknownNamesAddNoThreads) {
  Running r(TestConfig());
  auto play = [&](const std::string& name) {
    int fd = ConnectLoopback(r.HttpPort());
    std::string req = "GET /live/" + name + ".flv HTTP/1.1\r\nHost: a\r\n\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    return fd;
  };
  // One group first, past its first tick, so the shared loops and pools have all started.
  int warm = play("warm");
  ASSERT_TRUE(WaitFor([&] { return r.mgr->GroupCount() == 1; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const size_t before = conc::ProcessThreadCount();

  // One after the other, as players come, each given a moment to leave the HTTP server's handler:
  // overlapping requests grow that handler pool for a minute, which is not what this counts.
  constexpr size_t kPlayers = 300;
  std::vector<int> fds;
  for (size_t i = 0; i < kPlayers; ++i) {
    fds.push_back(play("nobody" + std::to_string(i)));
    ASSERT_TRUE(WaitFor([&] { return r.mgr->GroupCount() == i + 2; }, std::chrono::seconds(10))) << r.mgr->GroupCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Every group ticks (first report) meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // A thread per group would add 300. The HTTP server's handler pool can still grow by a few
  // where requests overlap on a loaded machine (it shrinks only after a minute).
  constexpr size_t kSlack = 16;
  const size_t with = conc::ProcessThreadCount();
  EXPECT_LE(with, before + kSlack) << "threads before " << before << ", with " << kPlayers << " groups " << with
                              << ", blocking pool " << conc::BlockingStatus().threads;

  for (int fd : fds) ::close(fd);
  ::close(warm);
  EXPECT_TRUE(WaitFor([&] { return r.mgr->GroupCount() == 0; }, std::chrono::seconds(30))) << r.mgr->GroupCount();
  EXPECT_LE(conc::ProcessThreadCount(), before + kSlack);
}

TEST(ServerManager, StartsAndDisposesReleasingPorts) {
  BoundAddrs addrs;
  std::shared_ptr<RecordingNotify> notify;
  {
    Running r(TestConfig());
    addrs = r.addrs;
    notify = r.notify;
    ASSERT_FALSE(addrs.Rtmp.empty());
    ASSERT_FALSE(addrs.Http.empty());
    EXPECT_FALSE(PortFree(addrs.Rtmp));
    // Events reach the handler on the dispatch worker, later than RunLoop raised them; the
    // disposal drops what has not run yet. Wait for the update, then dispose.
    ASSERT_TRUE(r.notify->WaitFor("update 0"));
    r.mgr->Dispose();
    ASSERT_EQ(r.loop.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(r.loop.get()) << "RunLoop after Dispose answers no error";
    r.mgr->Dispose();  // a second one does nothing
  }
  EXPECT_TRUE(PortFree(addrs.Rtmp));
  EXPECT_TRUE(PortFree(addrs.Http));
  auto ev = notify->Events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], "server_start v0.0.1");
  EXPECT_EQ(ev[1], "update 0");
  EXPECT_EQ(ev.back(), "dispose ");
}

TEST(ServerManager, RtmpAddressInUseEndsRunLoopAndFreesHttp) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  auto cfg = TestConfig();
  cfg->RtmpConfig.Addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto mgr = NewServerManager({[&](Option& o) {
    o.Config = cfg;
    o.NotifyHandler = std::make_shared<RecordingNotify>();
  }});
  auto err = mgr->RunLoop();
  EXPECT_TRUE(err) << "the listen error is answered";
  // The HTTP server that had started is stopped again: a new manager can take its place.
  auto again = NewServerManager({[&](Option& o) {
    o.Config = TestConfig();
    o.NotifyHandler = std::make_shared<RecordingNotify>();
  }});
  auto loop = std::async(std::launch::async, [again] { return again->RunLoop(); });
  EXPECT_TRUE(again->WaitRunning(20000));
  again->Dispose();
  EXPECT_FALSE(loop.get());
  ::close(holder);
}

TEST(ServerManager, SignalDisposesOnce) {
  Running r(TestConfig());
  ::kill(::getpid(), SIGUSR2);
  ASSERT_EQ(r.loop.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(r.loop.get());
}

TEST(ServerManager, CorsAnswersOptionsWithoutRoute) {
  Running r(TestConfig());
  std::string reply = Exchange(r.HttpPort(), "OPTIONS /live/x.flv HTTP/1.1\r\nHost: a\r\nOrigin: http://o\r\n\r\n", 1);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 204")) << reply;
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: http://o"), std::string::npos) << reply;
}

// Names that could reach a path, and suffixes that make no player, are refused at once:
// the connection closes without a player's reply.
TEST(ServerManager, HttpRequestsWithoutAPlayerAreClosed) {
  Running r(TestConfig());
  for (const char* path : {"/live/a..b.flv", "/a/b/c.flv", "/live/%01x.flv", "/live/abc.fmp4", "/live/.flv"}) {
    std::string reply = Exchange(r.HttpPort(), std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                             1 << 20);
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << path << ": " << reply;
  }
  EXPECT_EQ(r.mgr->GroupCount(), 0u);
}

TEST(ServerManager, PublishAndPlayOverRtmpHttpFlvAndWebSocket) {
  Running r(TestConfig());
  auto pub = Publish(r.RtmpUrl("/live/cam1"));
  ASSERT_TRUE(r.notify->WaitFor("pub_start cam1")) << "publisher admitted";
  EXPECT_EQ(ProbeCodecs(r.RtmpUrl("/live/cam1")), "h264\naac\n");
  EXPECT_EQ(ProbeCodecs(r.HttpUrl("/live/cam1.flv")), "h264\naac\n");
  // The suffix picks the form on the one shared route; fMP4 also under "m4s/".
  // (ffprobe lists a TS stream's codecs twice: under its program and on its own)
  EXPECT_EQ(ProbeCodecs(r.HttpUrl("/live/cam1.ts")), "h264\naac\n\nh264\naac\n");
  EXPECT_EQ(ProbeCodecs(r.HttpUrl("/live/cam1.mp4")), "h264\naac\n");
  EXPECT_TRUE(r.notify->WaitFor("sub_start FMP4:cam1"));

  // WebSocket-FLV: the upgrade reply, then binary frames, the first one the FLV header.
  std::string up = "GET /live/cam1.flv HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::string got = Exchange(r.HttpPort(), up, 4096);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got.substr(0, 200);
  EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << "the RFC 6455 accept value";
  auto body = got.find("\r\n\r\n") + 4;
  ASSERT_LT(body + 5, got.size());
  EXPECT_EQ(static_cast<uint8_t>(got[body]), 0x82) << "final binary frame";
  size_t hl = 2 + ((static_cast<uint8_t>(got[body + 1]) & 0x7f) == 126 ? 2 : 0);
  EXPECT_EQ(got.substr(body + hl, 3), "FLV");
  EXPECT_TRUE(r.notify->WaitFor("sub_stop FLV:cam1")) << "the player's end is reported";

  // A second publisher of the same name is refused; the first goes on.
  auto second = Publish(r.RtmpUrl("/live/cam1"), 5);
  EXPECT_NE(second->Wait(30s), 0);
  EXPECT_EQ(ProbeCodecs(r.HttpUrl("/live/cam1.flv")), "h264\naac\n");

  // The publisher leaves: its stop is reported and the group leaves the map.
  pub->Stop();
  EXPECT_TRUE(r.notify->WaitFor("pub_stop cam1"));
  EXPECT_TRUE(WaitUntil([&] { return r.mgr->GetGroup("live", "cam1") == nullptr; }, 60s));
}

TEST(ServerManager, StreamAuthenticationOfPlayers) {
  auto cfg = TestConfig();
  cfg->SimpleAuthConfig.Key = "k3y";
  cfg->SimpleAuthConfig.SubHttpflvEnable = true;
  cfg->SimpleAuthConfig.DangerousMorvoSecret = "master";
  Running r(cfg);
  auto pub = Publish(r.RtmpUrl("/live/sec"));  // publishing is not authenticated here
  ASSERT_TRUE(r.notify->WaitFor("pub_start sec"));
  std::string md5 = vornikmd5::Md5(std::string("k3ysec"));
  std::string upper = md5;
  for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string query;
    bool plays;
  } cases[] = {{"vaz_secret=" + md5, true}, {"vaz_secret=" + upper, true},  {"vaz_secret=master", true},
               {"", false},                 {"vaz_secret=", false},         {"vaz_secret=00" + md5.substr(2), false}};
  for (const auto& c : cases) {
    std::string reply = Exchange(r.HttpPort(), "GET /live/sec.flv?" + c.query + " HTTP/1.1\r\nHost: a\r\n\r\n", 13 + 300);
    EXPECT_EQ(reply.starts_with("HTTP/1.1 200 OK"), c.plays) << c.query << ": " << reply.substr(0, 80);
  }

  // HTTP-fMP4 and WebSocket-fMP4 players (no switch of their own) are checked as well, and so
  // are the other kinds, many at once: a refused player gets no answer and no media; the
  // stream goes on for the admitted ones.
  const std::string kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string ws = " HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: " + kWsKey + "\r\n\r\n";
  const std::string plain = " HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string kinds[][2] = {{"/live/sec.mp4", plain}, {"/live/sec.mp4", ws}, {"/live/sec.flv", ws}, {"/live/sec.flv", plain}};
  constexpr int kThreads = 4, kRounds = 24;
  std::atomic<int> wrong{0}, served{0};
  std::vector<std::thread> players;
  for (int t = 0; t < kThreads; ++t) {
    players.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const auto& k = kinds[(t + i) % 4];
        bool with = i % 2 == 0;
        std::string reply = Exchange(r.HttpPort(), "GET " + k[0] + (with ? "?vaz_secret=" + md5 : std::string()) + k[1],
                                     with ? 2048 : 64);
        bool answered = reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.1 101");
        if (answered != with) ++wrong;
        if (with && answered && reply.size() >= 2048) ++served;
      }
    });
  }
  for (auto& t : players) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(served.load(), 0);
  EXPECT_TRUE(WaitUntil([&] {
    auto g = r.mgr->GetGroup("live", "sec");
    return g && g->GetStat(1000).StatSubs.empty();
  }));
}

// The HTTP notifier that the manager makes itself posts to a loopback receiver.
TEST(ServerManager, NotificationsReachALoopbackReceiver) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> got;  // path -> last body
  http::Router router;
  router.POST("/:event", [&](http::Context& c) {
    std::lock_guard lk(mu);
    got[std::string(c.Path())] = c.Body();
    cv.notify_all();
    c.String(200, "ok");
  });
  http::Server receiver({.addr = "127.0.0.1:0", .handler = router.AsHandler()});
  ASSERT_FALSE(receiver.Listen());
  auto serving = std::async(std::launch::async, [&] { return receiver.Serve(); });
  std::string base = "http://127.0.0.1:" + std::to_string(receiver.Port());

  auto cfg = TestConfig();
  auto& n = cfg->HttpNotifyConfig;
  n.Enable = true;
  n.OnServerStart = base + "/on_server_start";
  n.OnPubStart = base + "/on_pub_start";
  n.OnSubStart = base + "/on_sub_start";
  cfg->ServerId = "srv1";
  {
    auto mgr = NewServerManager({[&](Option& o) { o.Config = cfg; }});
    auto loop = std::async(std::launch::async, [mgr] { return mgr->RunLoop(); });
    ASSERT_TRUE(mgr->WaitRunning(20000));
    auto addrs = mgr->GetBoundAddrs();
    auto pub = Publish("rtmp://" + addrs.Rtmp + "/live/cam2");
    auto wait = [&](const std::string& path) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 30s, [&] { return got.count(path) > 0; });
    };
    EXPECT_TRUE(wait("/on_server_start"));
    ASSERT_TRUE(wait("/on_pub_start"));
    ProbeCodecs("http://" + addrs.Http + "/live/cam2.flv");
    EXPECT_TRUE(wait("/on_sub_start"));
    {
      std::lock_guard lk(mu);
      EXPECT_NE(got["/on_server_start"].find("\"server_id\":\"srv1\""), std::string::npos) << got["/on_server_start"];
      const std::string& p = got["/on_pub_start"];
      for (const char* key : {"\"stream_name\":\"cam2\"", "\"app_name\":\"live\"", "\"protocol\":\"RTMP\"",
                              "\"has_in_session\":true"})
        EXPECT_NE(p.find(key), std::string::npos) << key << " in " << p;
      EXPECT_NE(got["/on_sub_start"].find("\"protocol\":\"FLV\""), std::string::npos) << got["/on_sub_start"];
    }
    pub->Stop();
    mgr->Dispose();
    EXPECT_FALSE(loop.get());
  }
  receiver.Shutdown(5s);
  serving.wait();
}

// One RTMP player (a client of the server's own protocol stack): plays, stays a little, leaves.
asio::awaitable<void> RtmpPlayOnce(std::string url, int holdMs, std::atomic<int>* plays) {
  auto s = std::make_shared<rtmp::PullSession>([](rtmp::PullSessionOption& o) { o.PullTimeoutMs = 10000; });
  auto err = co_await s->Pull(url);
  if (!err) {
    ++*plays;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(holdMs));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  s->Dispose();
}

// n RTMP players, four at a time, each ending on its own.
asio::awaitable<void> RtmpPlayChurn(std::string url, int n, std::atomic<int>* plays) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; i += 4) {
    for (int k = 0; k < 3; ++k) asio::co_spawn(ex, RtmpPlayOnce(url, k * 50, plays), asio::detached);
    co_await RtmpPlayOnce(url, 150, plays);
  }
}

// A WebSocket-FLV player whose client pings (its keep-alive), sends data frames and closes
// as browsers and libraries do keeps playing until its close frame, which is answered.
TEST(ServerManager, WebSocketFlvPlayerAnswersPingsAndCloses) {
  Running r(TestConfig());
  auto pub = Publish(r.RtmpUrl("/live/wsk"));
  ASSERT_TRUE(r.notify->WaitFor("pub_start wsk"));
  std::string out = logic::Run("timeout 60 /usr/bin/python3 " + std::string(OMBRINO_SOURCE_DIR) +
                        "/tests/websocket/ws_flv_keepalive.py ws://" + r.addrs.Http + "/live/wsk.flv 4 2>&1");
  EXPECT_TRUE(out.starts_with("ok")) << out;
  EXPECT_TRUE(r.notify->WaitFor("sub_stop FLV:wsk")) << "the close ends the player";
}

// The tags of an FLV body: the file header, then tags whose trailing sizes match. Answers
// how many whole tags were found, or -1 when the bytes are no FLV.
int CountFlvTags(const std::string& b) {
  if (b.size() < 13 || b.compare(0, 3, "FLV") != 0) return -1;
  size_t off = 13;
  int n = 0;
  while (off + 11 <= b.size()) {
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
    uint8_t type = u8(off) & 0x1f;
    size_t len = (size_t{u8(off + 1)} << 16) | (size_t{u8(off + 2)} << 8) | u8(off + 3);
    if (type != 8 && type != 9 && type != 18) return -1;
    if (off + 11 + len + 4 > b.size()) break;
    size_t p = off + 11 + len;
    size_t prev = (size_t{u8(p)} << 24) | (size_t{u8(p + 1)} << 16) | (size_t{u8(p + 2)} << 8) | u8(p + 3);
    if (prev != len + 11) return -1;
    ++n;
    off = p + 4;
  }
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder with a self-signed certificate for 127.0.0.1 (cert.pem, key.pem); empty on failure.
std::string MakeTlsDir() {
  char tmpl[] = "/tmp/ombrino-tls-XXXXXX";
  if (!::mkdtemp(tmpl)) return {};
  std::string dir = tmpl;
  logic::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + dir + "/key.pem -out " +
             dir + "/cert.pem 2>/dev/null");
  return ReadFile(dir + "/cert.pem").empty() ? std::string() : dir;
}

// The test configuration with the HTTP players on the TLS listener as well.
std::shared_ptr<Config> TlsPlayersConfig(const std::string& dir) {
  auto cfg = TestConfig();
  auto& dh = cfg->DefaultHttpConfig.CommonHttpAddrConfig;
  dh.HttpsListenAddr = "127.0.0.1:0";
  dh.HttpsCertFile = dir + "/cert.pem";
  dh.HttpsKeyFile = dir + "/key.pem";
  for (auto* c : {&cfg->HttpflvConfig.CommonHttpServerConfig, &cfg->HttptsConfig.CommonHttpServerConfig,
                  &cfg->HttpFmp4Config.CommonHttpServerConfig}) {
    c->Enable = true;
    c->EnableHttps = true;
  }
  return cfg;
}

// Kicks every second player of the stream through the control operation until stop.
void KickPlayers(Running& r, const std::string& stream, const std::atomic<bool>& stop, std::atomic<int>& kicks) {
  while (!stop) {
    if (auto g = r.mgr->GetGroup("live", stream)) {
      auto st = g->GetStat(1000);
      for (size_t i = 0; i < st.StatSubs.size(); i += 2) {
        base::ApiCtrlKickSessionReq req;
        req.StreamName = stream;
        req.SessionId = st.StatSubs[i].StatSession.SessionId;
        if (r.mgr->CtrlKickSession(req).ApiRespBasic.ErrorCode == 0) ++kicks;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Players over TLS (HTTP/1.1 and HTTP/2 by ALPN, WebSocket) and over cleartext HTTP/2: the
// same streams as on plain HTTP/1.1, read by real clients.
TEST(ServerManager, PlayersOverHttpsAndHttp2) {
  std::string dir = MakeTlsDir();
  ASSERT_FALSE(dir.empty());
  auto cfg = TlsPlayersConfig(dir);
  Running r(cfg);
  ASSERT_FALSE(r.addrs.Https.empty());
  auto pub = Publish(r.RtmpUrl("/live/sec"), 60);
  ASSERT_TRUE(r.notify->WaitFor("pub_start sec"));
  const std::string https = "https://" + r.addrs.Https;

  // ffprobe over HTTPS (HTTP/1.1), certificate not checked.
  for (const char* path : {"/live/sec.flv", "/live/sec.mp4"}) {
    EXPECT_EQ(logic::Run("timeout 30 ffprobe -v error -tls_verify 0 -rw_timeout 15000000 -show_entries stream=codec_name "
                  "-of csv=p=0 '" + https + path + "' 2>&1"),
              "h264\naac\n")
        << path;
  }
  EXPECT_EQ(logic::Run("timeout 30 ffprobe -v error -tls_verify 0 -rw_timeout 15000000 -show_entries stream=codec_name "
                "-of csv=p=0 '" + https + "/live/sec.ts' 2>&1"),
            "h264\naac\n\nh264\naac\n");

  // curl over HTTP/2 (cleartext with prior knowledge, and TLS by ALPN) and HTTP/1.1 over
  // TLS: the head, then FLV tags.
  struct Case {
    std::string args, url, status;
  } cases[] = {{"--http2-prior-knowledge", r.HttpUrl("/live/sec.flv"), "HTTP/2 200"},
               {"--http2 -k", https + "/live/sec.flv", "HTTP/2 200"},
               {"--http1.1 -k", https + "/live/sec.flv", "HTTP/1.1 200"}};
  for (const auto& c : cases) {
    std::string head = dir + "/head.txt", body = dir + "/body.flv";
    logic::Run("curl -sS --max-time 3 " + c.args + " -D " + head + " -o " + body + " '" + c.url + "' 2>/dev/null");
    std::string h = ReadFile(head);
    EXPECT_TRUE(h.starts_with(c.status)) << c.args << ": " << h;
    EXPECT_NE(h.find("video/x-flv"), std::string::npos) << c.args << ": " << h;
    EXPECT_GE(CountFlvTags(ReadFile(body)), 3) << c.args;
  }
  // HTTP/2 players are sessions like any other: their end is reported.
  EXPECT_TRUE(r.notify->WaitFor("sub_stop FLV:sec"));

  // WebSocket-FLV over TLS, with the client's pings and close frame.
  std::string out = logic::Run("timeout 60 /usr/bin/python3 " + std::string(OMBRINO_SOURCE_DIR) +
                        "/tests/websocket/ws_flv_keepalive.py wss://" + r.addrs.Https + "/live/sec.flv 2 2>&1");
  EXPECT_TRUE(out.starts_with("ok")) << out;
  logic::Run("rm -rf " + dir);
}

// Players of every kind join and leave a live stream from several threads at once while
// a kicker ends whatever it finds through the control operation; under the sanitizers any
// session touched before it was set up (or after it went) shows as a report.
TEST(ServerManager, PlayerChurnWithKicks) {
  Running r(TestConfig());
  auto pub = PublishCamera(r.RtmpUrl("/live/churn"), 44100);
  ASSERT_TRUE(r.notify->WaitFor("pub_start churn"));
  ASSERT_TRUE(WaitUntil([&] { return Exchange(r.HttpPort(), "GET /live/churn.flv HTTP/1.1\r\nHost: a\r\n\r\n", 4096).size() >= 4096; }));

  const std::string kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string requests[] = {
      "GET /live/churn.flv HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /live/churn.flv HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: " + kWsKey + "\r\n\r\n",
      "GET /live/churn.ts HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /live/churn.mp4 HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  constexpr int kThreads = 6, kRounds = 80;  // 480 HTTP joins, 120 of each kind
  std::atomic<bool> stop{false};
  std::atomic<int> answered[4] = {0, 0, 0, 0};  // per kind, as listed in requests
  std::atomic<int> rtmpPlays{0}, kicks{0};

  // Each round one player: sometimes gone before its header, sometimes after some media.
  std::vector<std::thread> players;
  for (int t = 0; t < kThreads; ++t) {
    players.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int kind = (t + i) % 4;
        const std::string& req = requests[kind];
        int fd = ConnectLoopback(r.HttpPort());
        if (fd < 0) continue;
        (void)!::write(fd, req.data(), req.size());
        size_t want = (i % 3 == 0) ? 0 : (i % 3 == 1 ? 64 : 8 * 1024);
        std::string in;
        char buf[16384];
        while (in.size() < want) {
          ssize_t k = ::read(fd, buf, sizeof buf);
          if (k <= 0) break;
          in.append(buf, static_cast<size_t>(k));
        }
        if (in.starts_with("HTTP/1.1 200") || in.starts_with("HTTP/1.1 101")) ++answered[kind];
        ::close(fd);
      }
    });
  }
  // RTMP players: clients of the server's own protocol stack on a loop of the test's.
  std::thread rtmp([&] {
    asio::io_context io;
    asio::co_spawn(io, RtmpPlayChurn(r.RtmpUrl("/live/churn"), 120, &rtmpPlays), asio::detached);
    io.run();
  });
  std::thread kicker([&] { KickPlayers(r, "churn", stop, kicks); });
  for (auto& t : players) t.join();
  rtmp.join();
  stop = true;
  kicker.join();

  for (int k = 0; k < 4; ++k) EXPECT_GT(answered[k].load(), 0) << "players were served: " << requests[k];
  EXPECT_GT(rtmpPlays.load(), 0);
  EXPECT_GT(kicks.load(), 0);
  // Every player has left, and the stream still plays.
  EXPECT_TRUE(WaitUntil([&] {
    auto g = r.mgr->GetGroup("live", "churn");
    return g && g->GetStat(1000).StatSubs.empty();
  }));
  EXPECT_EQ(ProbeCodecs(r.HttpUrl("/live/churn.flv")), "h264\naac\n");
}

// HTTP-TS players share the group's one TS remux: a player that joins mid-stream starts at a
// key frame with PAT and PMT first, and its decoder finds every PID's continuity counters in
// order from its first packet on. One player stays the whole time (the remux lives on), three
// waves of three join and leave around it; ffmpeg checks each stream.
TEST(ServerManager, HttpTsPlayersJoiningMidStreamSeeNoContinuityErrors) {
  Running r(TestConfig());
  auto pub = PublishCamera(r.RtmpUrl("/live/tsjoin"), 48000);
  ASSERT_TRUE(r.notify->WaitFor("pub_start tsjoin"));
  const std::string url = r.HttpUrl("/live/tsjoin.ts");
  // ffmpeg's warnings and its exit status for seconds of media read from the player's stream.
  auto play = [&](int seconds) {
    return logic::Run("timeout 90 ffmpeg -hide_banner -nostdin -loglevel warning -rw_timeout 30000000 -i '" + url + "' -t " +
               std::to_string(seconds) + " -f null - 2>&1; echo \"exit=$?\"");
  };
  std::string stayer;
  std::thread stay([&] { stayer = play(14); });
  ASSERT_TRUE(WaitUntil([&] {
    auto g = r.mgr->GetGroup("live", "tsjoin");
    return g && !g->GetStat(1000).StatSubs.empty();
  }, 60s));
  for (int wave = 0; wave < 3; ++wave) {
    std::string out[3];
    std::vector<std::thread> joiners;
    for (int i = 0; i < 3; ++i) joiners.emplace_back([&, i] { out[i] = play(2 + i); });
    for (auto& t : joiners) t.join();
    for (const auto& o : out) {
      EXPECT_NE(o.find("exit=0"), std::string::npos) << "wave " << wave << ": " << o;
      EXPECT_EQ(o.find("continuity"), std::string::npos) << "wave " << wave << ": " << o;
    }
  }
  stay.join();
  EXPECT_NE(stayer.find("exit=0"), std::string::npos) << stayer;
  EXPECT_EQ(stayer.find("continuity"), std::string::npos) << stayer;
}

// The same churn over the taken streams: HTTP/2 (cleartext and TLS) and HTTP/1.1-over-TLS
// players of every HTTP kind join, read a little or nothing, and go, while the kicker ends
// players; the server then still serves both listeners.
TEST(ServerManager, TlsAndHttp2PlayerChurnWithKicks) {
  std::string dir = MakeTlsDir();
  ASSERT_FALSE(dir.empty());
  Running r(TlsPlayersConfig(dir));
  ASSERT_FALSE(r.addrs.Https.empty());
  auto pub = Publish(r.RtmpUrl("/live/tchurn"), 120);
  ASSERT_TRUE(r.notify->WaitFor("pub_start tchurn"));
  const std::string https = "https://" + r.addrs.Https;
  const std::string forms[] = {"--http2-prior-knowledge " + r.HttpUrl("/live/tchurn"), "--http2 -k " + https + "/live/tchurn",
                               "--http1.1 -k " + https + "/live/tchurn"};
  const char* suffixes[] = {".flv", ".ts", ".mp4"};
  std::atomic<bool> stop{false};
  std::atomic<int> kicks{0}, served{0};
  std::vector<std::thread> players;
  for (int t = 0; t < 4; ++t) {
    players.emplace_back([&, t] {
      for (int i = 0; i < 24; ++i) {
        const std::string& f = forms[(t + i) % 3];
        std::string url = f.substr(f.rfind(' ') + 1) + suffixes[(t + i / 3) % 3];
        std::string args = f.substr(0, f.rfind(' '));
        // Some leave at once, some after a few kilobytes, some after a while.
        std::string limit = i % 3 == 0 ? "--max-filesize 1" : (i % 3 == 1 ? "-r 0-4095" : "--max-time 1");
        std::string got = logic::Run("curl -s --max-time 5 " + limit + " " + args + " -o - '" + url + "' 2>/dev/null | head -c 4096");
        if (!got.empty()) ++served;
      }
    });
  }
  std::thread kicker([&] { KickPlayers(r, "tchurn", stop, kicks); });
  for (auto& t : players) t.join();
  stop = true;
  kicker.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_TRUE(WaitUntil([&] {
    auto g = r.mgr->GetGroup("live", "tchurn");
    return g && g->GetStat(1000).StatSubs.empty();
  }));
  for (const auto& f : forms) {
    std::string args = f.substr(0, f.rfind(' '));
    std::string got = logic::Run("curl -s --max-time 3 " + args + " -o - '" + f.substr(f.rfind(' ') + 1) + ".flv' 2>/dev/null");
    EXPECT_GE(CountFlvTags(got), 3) << f;
  }
  logic::Run("rm -rf " + dir);
}

}  // namespace
}  // namespace logic

// ---------------------------------------------------------------- RTSP

namespace logic {
namespace {

std::shared_ptr<Config> RtspTestConfig() {
  auto cfg = TestConfig();
  cfg->RtspConfig.Enable = true;
  cfg->RtspConfig.Addr = "127.0.0.1:0";
  return cfg;
}

uint16_t PortOf(const std::string& hostPort) {
  return static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
}

// A camera-like encoder: 25 fps, a key frame every 2 s, B-frames, AAC at 44.1 kHz.
std::unique_ptr<Proc> PublishRtsp(const std::string& url, const std::string& transport, int seconds = 60) {
  return std::make_unique<Proc>(std::vector<std::string>{
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
      "lavfi", "-i", "sine=sample_rate=44100", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
      "-g", "50", "-bf", "2", "-c:a", "aac", "-f", "rtsp", "-rtsp_transport", transport, url});
}

std::string ProbeRtsp(const std::string& url, const std::string& transport) {
  return Run("timeout 40 ffprobe -v error -rtsp_transport " + transport + " -timeout 15000000 -show_entries stream=codec_name "
             "-of csv=p=0 '" + url + "' 2>/dev/null");
}

// Decodes a few seconds; what ffmpeg reports as an error is the result ("" when clean).
std::string DecodeErrors(const std::string& url, const std::string& extra) {
  return Run("timeout 60 ffmpeg -hide_banner -v error " + extra + " -i '" + url + "' -t 4 -f null - 2>&1; echo rc=$?");
}

TEST(ServerManager, RtspPublishOverTcpAndUdpPlaysEverywhere) {
  auto cfg = RtspTestConfig();
  // The shipped false starts a player at any packet, whose decoder then misses the references
  // of its first frames; a silent decode needs the start at a key frame.
  cfg->RtspConfig.OutWaitKeyFrameFlag = true;
  Running r(cfg);
  ASSERT_FALSE(r.addrs.Rtsp.empty());
  const std::string base = "rtsp://" + r.addrs.Rtsp + "/live/";
  for (std::string pubTransport : {"tcp", "udp"}) {
    SCOPED_TRACE("publish over " + pubTransport);
    std::string name = "rtsp_" + pubTransport;
    auto pub = PublishRtsp(base + name, pubTransport);
    ASSERT_TRUE(r.notify->WaitFor("pub_start " + name, 30s));
    for (std::string playTransport : {"tcp", "udp"}) {
      EXPECT_EQ(ProbeRtsp(base + name, playTransport), "h264\naac\n") << "play over " << playTransport;
    }
    for (std::string playTransport : {"tcp", "udp"}) {
      EXPECT_EQ(DecodeErrors(base + name, "-rtsp_transport " + playTransport), "rc=0\n") << "play over " << playTransport;
    }
    EXPECT_EQ(ProbeCodecs(r.RtmpUrl("/live/" + name)), "h264\naac\n");
    EXPECT_EQ(ProbeCodecs(r.HttpUrl("/live/" + name + ".flv")), "h264\naac\n");
    EXPECT_EQ(DecodeErrors(r.HttpUrl("/live/" + name + ".flv"), ""), "rc=0\n");
    pub->Stop();
    EXPECT_TRUE(r.notify->WaitFor("pub_stop " + name, 30s));
  }
}

// Requests of one connection, each answer read whole (head and body) before the next.
class RtspConn {
 public:
  explicit RtspConn(uint16_t port) : fd_(ConnectLoopback(port)) {}
  ~RtspConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // "" when the server closed instead of answering.
  std::string Ask(const std::string& req) {
    if (fd_ < 0) return "";
    (void)!::write(fd_, req.data(), req.size());
    std::string in;
    char buf[4096];
    for (;;) {
      auto head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t len = 0;
        auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) len = std::stoul(in.substr(cl + 16));
        if (in.size() >= head + 4 + len) return in;
      }
      ssize_t k = ::read(fd_, buf, sizeof buf);
      if (k <= 0) return in;
      in.append(buf, static_cast<size_t>(k));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string Nonce(const std::string& answer) {
  auto p = answer.find("nonce=\"");
  return p == std::string::npos ? "" : answer.substr(p + 7, 32);
}

TEST(ServerManager, RtspAuthenticationBasicAndDigest) {
  struct Case {
    const char* name;
    int method;  // 0 Basic, 1 Digest
    std::string user, pass;
    bool withHeader;
    const char* want;  // the second answer's start, "" for a closed connection
  };
  const Case cases[] = {
      {"basic right", 0, "admin", "s3cret", true, "RTSP/1.0 200 OK"},
      {"basic wrong", 0, "admin", "nope", true, ""},
      {"basic absent", 0, "", "", false, "RTSP/1.0 401 Unauthorized"},
      {"digest right", 1, "admin", "s3cret", true, "RTSP/1.0 200 OK"},
      {"digest wrong", 1, "admin", "nope", true, ""},
      {"digest absent", 1, "", "", false, "RTSP/1.0 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    auto cfg = RtspTestConfig();
    cfg->RtspConfig.ServerAuthConfig = {true, c.method, "admin", "s3cret"};
    Running r(cfg);
    // A stream to describe, published by ffmpeg answering the same challenge for ANNOUNCE.
    auto pub = PublishRtsp("rtsp://admin:s3cret@" + r.addrs.Rtsp + "/live/auth", "tcp");
    ASSERT_TRUE(r.notify->WaitFor("pub_start auth", 30s)) << c.name;
    const std::string uri = "rtsp://" + r.addrs.Rtsp + "/live/auth";
    RtspConn conn(PortOf(r.addrs.Rtsp));
    std::string first = conn.Ask("DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
    ASSERT_TRUE(first.starts_with("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n")) << c.name << first;
    std::string header;
    if (c.withHeader && c.method == 0) {
      header = "Authorization: Basic " + jsonx::Base64Encode(c.user + ":" + c.pass, false, true) + "\r\n";
    } else if (c.withHeader) {
      std::string nonce = Nonce(first);
      ASSERT_EQ(nonce.size(), 32u) << first;
      std::string ha1 = vornikmd5::Md5(c.user + ":Brisal:" + c.pass);
      std::string ha2 = vornikmd5::Md5("DESCRIBE:" + uri);
      header = "Authorization: Digest username=\"" + c.user + "\", realm=\"Brisal\", nonce=\"" + nonce + "\", uri=\"" +
               uri + "\", response=\"" + vornikmd5::Md5(ha1 + ":" + nonce + ":" + ha2) + "\"\r\n";
    }
    std::string second = conn.Ask("DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 3\r\n" + header + "\r\n");
    if (std::string_view(c.want).empty()) {
      EXPECT_EQ(second, "") << c.name;
    } else {
      EXPECT_TRUE(second.starts_with(c.want)) << c.name << ": " << second.substr(0, 200);
    }
    if (std::string_view(c.want) == "RTSP/1.0 200 OK") {
      EXPECT_NE(second.find("m=video"), std::string::npos) << second;
    }
  }
}

// Players join over interleaved TCP and UDP, read a little or nothing, and go, while the
// kicker ends some; bad requests come in between. The stream still plays afterwards.
TEST(ServerManager, RtspPlayerChurnWithKicks) {
  Running r(RtspTestConfig());
  auto pub = PublishRtsp("rtsp://" + r.addrs.Rtsp + "/live/rchurn", "tcp", 120);
  ASSERT_TRUE(r.notify->WaitFor("pub_start rchurn", 30s));
  const uint16_t port = PortOf(r.addrs.Rtsp);
  const std::string uri = "rtsp://" + r.addrs.Rtsp + "/live/rchurn";
  ASSERT_TRUE(WaitUntil([&] {
    RtspConn c(port);
    return c.Ask("DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").find("m=video") != std::string::npos;
  }, 30s));
  constexpr int kThreads = 6, kRounds = 30;
  std::atomic<int> played{0}, kicks{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> players;
  for (int t = 0; t < kThreads; ++t) {
    players.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        RtspConn c(port);
        const int kind = (t + i) % 5;
        if (kind == 4) {
          // Garbage, a frame before any session, an oversized body.
          (void)c.Ask(i % 2 ? std::string("$\x01\x00\x04" "abcd", 8) : "ANNOUNCE " + uri + " RTSP/1.0\r\nContent-Length: 99999999\r\n\r\n");
          continue;
        }
        std::string d = c.Ask("DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        auto v = d.find("a=control:");
        if (v == std::string::npos) continue;
        std::string control = d.substr(v + 10, d.find('\r', v) - v - 10);
        std::string transport = kind % 2 ? "RTP/AVP;unicast;client_port=" + std::to_string(40000 + t * 2) + "-" +
                                               std::to_string(40001 + t * 2)
                                         : "RTP/AVP/TCP;unicast;interleaved=0-1";
        std::string s = c.Ask("SETUP " + uri + "/" + control + " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n");
        if (!s.starts_with("RTSP/1.0 200")) continue;
        if (kind == 3) continue;  // gone before PLAY
        std::string play = c.Ask("PLAY " + uri + " RTSP/1.0\r\nCSeq: 3\r\nSession: 604872315\r\n\r\n");
        if (!play.starts_with("RTSP/1.0 200")) continue;
        // Over UDP nothing more comes on the connection; over TCP the media follows.
        size_t got = play.size(), want = kind % 2 ? 0 : (i % 2 ? 4 * 1024 : 256);
        char buf[8192];
        while (got < want) {
          ssize_t k = ::read(c.fd(), buf, sizeof buf);
          if (k <= 0) break;
          got += static_cast<size_t>(k);
        }
        if (got > 0) ++played;
      }
    });
  }
  std::thread kicker([&] { KickPlayers(r, "rchurn", stop, kicks); });
  for (auto& t : players) t.join();
  stop = true;
  kicker.join();
  EXPECT_GT(played.load(), 0);
  EXPECT_TRUE(WaitUntil([&] {
    auto g = r.mgr->GetGroup("live", "rchurn");
    return g && g->GetStat(1000).StatSubs.empty();
  }, 30s));
  EXPECT_EQ(ProbeRtsp(uri, "tcp"), "h264\naac\n");
}

}  // namespace
}  // namespace logic

namespace logic {
namespace {

// One masked client frame (binary) around the payload.
std::string WsClientFrame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x82);
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

bool ReadExact(int fd, std::string& out, size_t n) {
  out.clear();
  char buf[4096];
  while (out.size() < n) {
    ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (k <= 0) return false;
    out.append(buf, static_cast<size_t>(k));
  }
  return true;
}

// One server frame: (first byte, payload); the first byte 0 when the read failed.
std::pair<uint8_t, std::string> WsServerFrame(int fd) {
  std::string h;
  if (!ReadExact(fd, h, 2)) return {0, ""};
  uint64_t len = static_cast<uint8_t>(h[1]) & 0x7F;
  std::string ext;
  if (len == 126) {
    if (!ReadExact(fd, ext, 2)) return {0, ""};
    len = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
  } else if (len == 127) {
    if (!ReadExact(fd, ext, 8)) return {0, ""};
    len = 0;
    for (char c : ext) len = (len << 8) | uint8_t(c);
  }
  std::string p;
  if (len > (1u << 20) || !ReadExact(fd, p, static_cast<size_t>(len))) return {0, ""};
  return {static_cast<uint8_t>(h[0]), p};
}

TEST(ServerManager, RtspsAndRtspOverWebSocketPlay) {
  std::string dir = MakeTlsDir();
  ASSERT_FALSE(dir.empty());
  auto cfg = RtspTestConfig();
  auto& rc = cfg->RtspConfig;
  rc.RtspsEnable = true;
  rc.RtspsAddr = "127.0.0.1:0";
  rc.RtspsCertFile = dir + "/cert.pem";
  rc.RtspsKeyFile = dir + "/key.pem";
  rc.WsRtspEnable = true;
  rc.WsRtspAddr = "127.0.0.1:0";
  Running r(cfg);
  ASSERT_FALSE(r.addrs.Rtsps.empty());
  ASSERT_FALSE(r.addrs.WsRtsp.empty());
  auto pub = PublishRtsp("rtsp://" + r.addrs.Rtsp + "/live/tlsws", "tcp");
  ASSERT_TRUE(r.notify->WaitFor("pub_start tlsws", 30s));

  // RTSPS with a self-signed certificate.
  EXPECT_EQ(logic::Run("timeout 40 ffprobe -v error -tls_verify 0 -timeout 15000000 -show_entries stream=codec_name -of csv=p=0 "
                "'rtsps://" + r.addrs.Rtsps + "/live/tlsws' 2>/dev/null"),
            "h264\naac\n");

  // RTSP over WebSocket: the upgrade, then OPTIONS to PLAY in masked frames; media arrives as
  // binary frames that each hold one interleaved frame.
  int fd = ConnectLoopback(PortOf(r.addrs.WsRtsp));
  ASSERT_GE(fd, 0);
  std::string up = "GET /live/tlsws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: rtsp\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  (void)!::write(fd, up.data(), up.size());
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  EXPECT_NE(head.find("rtsp"), std::string::npos) << head;
  const std::string uri = "rtsp://" + r.addrs.WsRtsp + "/live/tlsws";
  auto ask = [&](const std::string& req) {
    std::string f = WsClientFrame(req);
    (void)!::write(fd, f.data(), f.size());
    for (;;) {
      auto [b0, p] = WsServerFrame(fd);
      if (b0 == 0) return std::string();
      EXPECT_EQ(b0, 0x82);
      if (!p.empty() && p[0] != '$') return p;  // media may come before the answer
    }
  };
  EXPECT_TRUE(ask("OPTIONS " + uri + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").starts_with("RTSP/1.0 200 OK\r\nServer: Brisal\r\nCSeq: 1\r\n"));
  std::string d = ask("DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  auto v = d.find("a=control:");
  ASSERT_NE(v, std::string::npos) << d;
  std::string control = d.substr(v + 10, d.find('\r', v) - v - 10);
  std::string s = ask("SETUP " + uri + "/" + control + " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  EXPECT_NE(s.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), std::string::npos) << s;
  EXPECT_TRUE(ask("PLAY " + uri + " RTSP/1.0\r\nCSeq: 4\r\nSession: 604872315\r\n\r\n").starts_with("RTSP/1.0 200 OK"));
  int media = 0;
  for (int i = 0; i < 200 && media < 20; ++i) {
    auto [b0, p] = WsServerFrame(fd);
    if (b0 == 0) break;
    if (p.size() >= 16 && p[0] == '$' && ((uint8_t(p[2]) << 8) | uint8_t(p[3])) + 4u == p.size()) ++media;
  }
  EXPECT_EQ(media, 20) << "each binary frame holds one whole interleaved frame";
  ::close(fd);
  logic::Run("rm -rf " + dir);
}

}  // namespace
}  // namespace logic

namespace logic {
namespace {

// A relay pull of an RTSP stream that needs Digest credentials, over interleaved TCP
// (rtsp_mode 0) and over UDP (1): the pulled stream plays, and no reply shows the password.
TEST(ServerManager, RtspRelayPullOverTcpAndUdp) {
  auto cfg = RtspTestConfig();
  cfg->RtspConfig.ServerAuthConfig = {true, 1, "admin", "pa55w0rd"};
  Running r(cfg);
  auto pub = PublishRtsp("rtsp://admin:pa55w0rd@" + r.addrs.Rtsp + "/live/cam", "tcp", 90);
  ASSERT_TRUE(r.notify->WaitFor("pub_start cam", 30s));
  for (int mode : {0, 1}) {
    SCOPED_TRACE("rtsp_mode " + std::to_string(mode));
    std::string name = "pulled" + std::to_string(mode);
    base::ApiCtrlStartRelayPullReq req;
    req.Url = "rtsp://admin:pa55w0rd@" + r.addrs.Rtsp + "/live/cam";
    req.StreamName = name;
    req.RtspMode = mode;
    req.PullTimeoutMs = 20000;
    auto resp = r.mgr->CtrlStartRelayPull(req);
    ASSERT_EQ(resp.ApiRespBasic.ErrorCode, 0);
    ASSERT_TRUE(WaitUntil([&] {
      auto g = r.mgr->GetGroup("", name);
      return g && g->HasInSession() && !g->GetStat(10).StatPull.StatSession.SessionId.empty();
    }, 30s));
    auto g = r.mgr->GetGroup("", name);
    auto st = g->GetStat(10);
    EXPECT_TRUE(st.StatPull.StatSession.SessionId.starts_with("RTSPPULL")) << st.StatPull.StatSession.SessionId;
    EXPECT_EQ(st.StatPull.PullURL.find("pa55w0rd"), std::string::npos) << st.StatPull.PullURL;
    // Media arrives, and the pulled stream is served again with its codecs.
    EXPECT_TRUE(WaitUntil([&] { return g->GetStat(10).StatPull.StatSession.ReadBytesSum > 100000; }, 30s));
    EXPECT_EQ(ProbeRtsp("rtsp://admin:pa55w0rd@" + r.addrs.Rtsp + "/" + name, "tcp"), "h264\naac\n");
    // (a player may start mid-GOP under the shipped out_wait_key_frame_flag: only the exit counts)
    EXPECT_EQ(logic::Run("timeout 60 ffmpeg -hide_banner -v error -rtsp_transport tcp -i 'rtsp://admin:pa55w0rd@" +
                         r.addrs.Rtsp + "/" + name + "' -t 3 -f null - >/dev/null 2>&1; echo rc=$?"),
              "rc=0\n");
    EXPECT_FALSE(r.mgr->CtrlStopRelayPull(name).ApiRespBasic.ErrorCode);
  }
}

}  // namespace
}  // namespace logic
