// The manager in-process on loopback ports: start and disposal, listeners and their ports,
// events, and real peers (ffmpeg publishing RTMP, ffprobe and a WebSocket client playing).
#include "vidadedav/pkg/logic/server_manager.h"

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

#include "lib/pkg/conc/executor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/notify.h"
#include "vidadedav/utils/vornikmd5/md5.h"

extern char** environ;

namespace logic {
namespace {

using namespace std::chrono_literals;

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
  auto cfg = std::make_shared<Config>();
  std::ifstream in(std::string(OMBRINO_SOURCE_DIR) + "/configs/vaz.toml");
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = DecodeVazToml(*cfg, ss.str(), [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  cfg->LogConfig = DefaultLogOption();
  cfg->LogConfig.Level = vorniklog::LevelWarn;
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

std::unique_ptr<Proc> Publish(const std::string& url, int seconds = 30) {
  return std::make_unique<Proc>(std::vector<std::string>{
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
      "lavfi", "-i", "sine", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
      "-c:a", "aac", "-f", "flv", url});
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

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends a request and reads until n bytes arrived or the peer closed.
std::string Exchange(uint16_t port, const std::string& req, size_t n) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  (void)!::write(fd, req.data(), req.size());
  std::string in;
  char buf[8192];
  while (in.size() < n) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) break;
    in.append(buf, static_cast<size_t>(k));
  }
  ::close(fd);
  return in;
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
  const size_t with = conc::ProcessThreadCount();
  EXPECT_LE(with, before + 3) << "threads before " << before << ", with " << kPlayers << " groups " << with
                              << ", blocking pool " << conc::BlockingStatus().threads;

  for (int fd : fds) ::close(fd);
  ::close(warm);
  EXPECT_TRUE(WaitFor([&] { return r.mgr->GroupCount() == 0; }, std::chrono::seconds(30))) << r.mgr->GroupCount();
  EXPECT_LE(conc::ProcessThreadCount(), before + 3);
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

}  // namespace
}  // namespace logic
