// The manager's control operations against a running manager and real peers: statistics and
// kicks with an RTMP publisher and players, GB28181 inputs (UDP, TCP active) played as
// HTTP-FLV, cascade RTP relays with their framing, dumps and the storage settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/logic/shipped_config_testing.h"
#include "vidadedav/pkg/mpegps/testing/camera_ps.h"
#include "vidadedav/utils/vornikmd5/md5.h"

extern char** environ;

namespace logic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process that the test ends.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv, bool quiet = true) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() { Stop(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The codec names ffprobe finds, one a line.
std::string ProbeCodecs(const std::string& url) {
  return Shell("timeout 40 ffprobe -v error -rw_timeout 20000000 -show_entries stream=codec_name -of csv=p=0 '" + url +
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

using mpegps::testing::MakeCameraPs;

std::shared_ptr<Config> TestConfig() { return testing::LoopbackApiFlvConfig(); }

// The process works in a temporary folder of its own: dumps and the storage settings file
// land there.
class Ctrl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("ctrl_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    ps_ = MakeCameraPs(dir_, 20);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    cfg_ = TestConfig();
    cfg_->HttpApiConfig.StorageRoot = (dir_ / "root").string();
    cfg_->SimpleAuthConfig.Key = "ctrl-key";  // players stay unchecked: every switch is off
    mgr_ = NewServerManager({[&](Option& o) { o.Config = cfg_; }});
    loop_ = std::async(std::launch::async, [m = mgr_] { return m->RunLoop(); });
    ASSERT_TRUE(mgr_->WaitRunning(20000));
    addrs_ = mgr_->GetBoundAddrs();
  }
  void TearDown() override {
    mgr_->Dispose();
    if (loop_.valid()) loop_.wait();
  }
  std::string FlvUrl(const std::string& name) const {
    std::string path = cfg_->HttpflvConfig.CommonHttpServerConfig.UrlPattern;
    path.replace(path.find(":streamName"), std::string(":streamName").size(), name + ".flv");
    return "http://" + addrs_.Http + path;
  }
  std::unique_ptr<Proc> Sender(int port, const std::string& extra) {
    std::vector<std::string> argv{PS_RTP_SENDER, "--file", ps_.string(), "--port", std::to_string(port)};
    std::istringstream in(extra);
    for (std::string w; in >> w;) argv.push_back(w);
    return std::make_unique<Proc>(argv);
  }
  base::ApiCtrlStartRtpPubResp StartPs(const std::string& name, const std::string& network, int64_t port = 0) {
    base::ApiCtrlStartRtpPubReq req;
    req.StreamName = name;
    req.Port = port;
    req.Network = network;
    return mgr_->CtrlStartRtpPub(req);
  }
  nlohmann::json Stat(const std::string& name, int limit = 1000) {
    auto g = mgr_->GetGroup("", name);
    if (!g) return nullptr;
    return nlohmann::json::parse(jsonx::Marshal(g->GetStat(limit)));
  }
  std::vector<std::string> SubIds(const std::string& name) {
    std::vector<std::string> ids;
    auto j = Stat(name);
    if (j.is_object() && j["subs"].is_array())
      for (auto& s : j["subs"]) ids.push_back(s["session_id"].get<std::string>());
    return ids;
  }

  static fs::path dir_, ps_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<ServerManager> mgr_;
  std::future<vornikerrors::Error> loop_;
  BoundAddrs addrs_;
};
fs::path Ctrl::dir_, Ctrl::ps_;

bool HasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::string FindSub(const std::vector<std::string>& ids, const std::string& prefix) {
  for (const auto& id : ids)
    if (HasPrefix(id, prefix)) return id;
  return {};
}

// ---------------------------------------------------------------- statistics and kicks

TEST_F(Ctrl, StatListsPublisherAndPlayersAndKickClosesById) {
  const std::string name = "kick1";
  Proc pub({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
            "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-f", "flv",
            "rtmp://" + addrs_.Rtmp + "/live/" + name});
  ASSERT_TRUE(WaitUntil([&] { return Stat(name).is_object() && Stat(name)["pub"]["session_id"] != ""; }));
  auto play = [&](const std::string& url) {
    return std::make_unique<Proc>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "quiet", "-i", url, "-t", "60", "-f", "null", "-"});
  };
  auto rtmpPlayer = play("rtmp://" + addrs_.Rtmp + "/live/" + name);
  auto flvPlayer = play(FlvUrl(name));
  ASSERT_TRUE(WaitUntil([&] {
    auto ids = SubIds(name);
    return !FindSub(ids, "RTMPPUBSUB").empty() && !FindSub(ids, "FLVPUBSUB").empty();
  }));

  auto j = Stat(name);
  EXPECT_EQ(j["stream_name"], name);
  EXPECT_EQ(j["app_name"], "live");
  EXPECT_EQ(j["video_codec"], "H264");
  EXPECT_EQ(j["video_width"], 320);
  EXPECT_EQ(j["video_height"], 240);
  EXPECT_TRUE(HasPrefix(j["pub"]["session_id"], "RTMPPUBSUB")) << j.dump();
  EXPECT_EQ(j["pub"]["protocol"], "RTMP");
  for (const char* k : {"packet_loss_rate", "delay_ms", "remote_addr", "start_time", "read_bytes_sum"})
    EXPECT_TRUE(j["pub"].contains(k)) << k;
  for (const char* k : {"idle_start_at", "record_plan_enabled", "pull", "pushs", "audio_codec"})
    EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_FALSE(j.contains("FrameInfos"));
  // The limit caps the players listed.
  EXPECT_EQ(Stat(name, 1)["subs"].size(), 1u);
  EXPECT_TRUE(Stat(name, 0)["subs"].is_null() || Stat(name, 0)["subs"].empty());

  const auto ids = SubIds(name);
  const std::string pubId = j["pub"]["session_id"];
  struct Case {
    const char* what;
    std::string stream, id;
    int64_t code;
  } cases[] = {
      {"unknown stream", "nosuch", pubId, 1001},
      {"rtmp id of nobody", name, "RTMPPUBSUB999999", 1003},
      {"kind that cannot be kicked", name, "HLSSUB1", 1003},
      {"rtsp publisher that is not there", name, "RTSPPUB1", 1003},
      {"ps input that is not there", name, "PSPUB1", 1003},
      {"http-flv player", name, FindSub(ids, "FLVPUBSUB"), 0},
      {"rtmp player", name, FindSub(ids, "RTMPPUBSUB"), 0},
      {"rtmp publisher", name, pubId, 0},
  };
  for (const auto& c : cases) {
    auto r = mgr_->CtrlKickSession({.StreamName = c.stream, .SessionId = c.id});
    EXPECT_EQ(r.ApiRespBasic.ErrorCode, c.code) << c.what << " " << r.ApiRespBasic.Desp;
    if (c.code == 0) {
      EXPECT_EQ(r.ApiRespBasic.Desp, "succ");
      if (c.id == pubId) {
        EXPECT_TRUE(WaitUntil([&] { auto s = Stat(name); return !s.is_object() || s["pub"]["session_id"] == ""; }))
            << c.what;
      } else {
        EXPECT_TRUE(WaitUntil([&] { auto v = SubIds(name); return std::find(v.begin(), v.end(), c.id) == v.end(); }))
            << c.what;
      }
    }
  }
}

// ---------------------------------------------------------------- GB28181 inputs

TEST_F(Ctrl, StartRtpPubPlaysAndRefusesDuplicateAndBusyPort) {
  const std::string name = "ps_udp";
  auto r = StartPs(name, "UDP");
  ASSERT_EQ(r.ApiRespBasic.ErrorCode, 0) << r.ApiRespBasic.Desp;
  EXPECT_EQ(r.Data.StreamName, name);
  EXPECT_TRUE(HasPrefix(r.Data.SessionId, "PSPUB"));
  ASSERT_GT(r.Data.Port, 0);

  auto dup = StartPs(name, "UDP", 0);
  EXPECT_EQ(dup.ApiRespBasic.ErrorCode, 2003);
  EXPECT_EQ(dup.ApiRespBasic.Desp, "会话已存在");
  EXPECT_EQ(dup.Data.Port, 0);  // the port asked for, as the first input was asked for none

  // A port that is taken is a listen failure, not success.
  auto busy = StartPs("ps_busy", "UDP", r.Data.Port);
  EXPECT_EQ(busy.ApiRespBasic.ErrorCode, 2002) << busy.ApiRespBasic.Desp;
  EXPECT_FALSE(busy.ApiRespBasic.Desp.empty());
  EXPECT_EQ(StartPs("ps_badnet", "SCTP").ApiRespBasic.ErrorCode, 2002);

  auto sender = Sender(static_cast<int>(r.Data.Port), "--realtime");
  const std::string codecs = ProbeCodecs(FlvUrl(name));
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;

  auto j = Stat(name);
  EXPECT_EQ(j["pub"]["session_id"], r.Data.SessionId);
  EXPECT_EQ(j["pub"]["protocol"], "PS");
  auto k = mgr_->CtrlKickSession({.StreamName = name, .SessionId = r.Data.SessionId});
  EXPECT_EQ(k.ApiRespBasic.ErrorCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return !mgr_->GetGroup("", name) || !mgr_->GetGroup("", name)->PsPubSession(); }));
  EXPECT_TRUE(mgr_->StopRtpPub("", "never_made"));
  EXPECT_FALSE(mgr_->GetGroup("", "never_made"));
}

TEST_F(Ctrl, TcpActivePullDialsTheListeningDevice) {
  auto noGroup = mgr_->CtrlStartPullRtp({.StreamName = "nosuch", .Port = "1", .IP = "127.0.0.1"});
  EXPECT_EQ(noGroup.ApiRespBasic.ErrorCode, 3001);
  EXPECT_EQ(noGroup.ApiRespBasic.Desp, "流资源不存在");

  // An input opened for UDP cannot dial: refused and removed.
  ASSERT_EQ(StartPs("ps_notcpa", "UDP").ApiRespBasic.ErrorCode, 0);
  auto notA = mgr_->CtrlStartPullRtp({.StreamName = "ps_notcpa", .Port = "1", .IP = "127.0.0.1"});
  EXPECT_EQ(notA.ApiRespBasic.ErrorCode, 3002);
  EXPECT_NE(notA.ApiRespBasic.Desp.find("并非 TCP 主动模式"), std::string::npos) << notA.ApiRespBasic.Desp;
  EXPECT_FALSE(mgr_->GetGroup("", "ps_notcpa")->PsPubSession());

  // Only a host and a port reach the dial.
  ASSERT_EQ(StartPs("ps_badaddr", "TCPA", 0).ApiRespBasic.ErrorCode, 0);
  auto bad = mgr_->CtrlStartPullRtp({.StreamName = "ps_badaddr", .Port = "80/x", .IP = "127.0.0.1"});
  EXPECT_EQ(bad.ApiRespBasic.ErrorCode, 3002);

  FILE* dev = popen((std::string(PS_RTP_SENDER) + " --file " + ps_.string() + " --realtime --listen --port 0").c_str(), "r");
  ASSERT_NE(dev, nullptr);
  int devPort = 0;
  ASSERT_EQ(std::fscanf(dev, "listening %d", &devPort), 1);
  const std::string name = "ps_tcpa";
  auto r = StartPs(name, "TCPA", 0);
  ASSERT_EQ(r.ApiRespBasic.ErrorCode, 0) << r.ApiRespBasic.Desp;
  auto pull = mgr_->CtrlStartPullRtp({.StreamName = name, .Port = std::to_string(devPort), .IP = "127.0.0.1"});
  EXPECT_EQ(pull.ApiRespBasic.ErrorCode, 0) << pull.ApiRespBasic.Desp;
  EXPECT_EQ(pull.ApiRespBasic.Desp, "succ");
  EXPECT_EQ(pull.Data.Port, 0);
  const std::string codecs = ProbeCodecs(FlvUrl(name));
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  mgr_->StopRtpPub("", name);
  pclose(dev);
}

// ---------------------------------------------------------------- cascade RTP relay

int BindLoopback(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(fd, 4);
  return fd;
}
int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 10000) <= 0) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
// Reads length-framed packets; counts those that are RTP version 2. Stops after want.
int ReadFramed(int fd, int want) {
  int ok = 0;
  for (int i = 0; i < want; ++i) {
    uint8_t len[2];
    if (!ReadFull(fd, len, 2)) break;
    size_t n = (size_t(len[0]) << 8) | len[1];
    std::vector<uint8_t> pkt(n);
    if (n < 12 || !ReadFull(fd, pkt.data(), n)) break;
    if ((pkt[0] & 0xC0) == 0x80) ++ok;
  }
  return ok;
}
int AcceptWithin(int lfd) {
  pollfd pf{lfd, POLLIN, 0};
  if (::poll(&pf, 1, 10000) <= 0) return -1;
  return ::accept(lfd, nullptr, nullptr);
}

TEST_F(Ctrl, RtpRelayOverUdpTcpAndTcpa) {
  const std::string name = "ps_relay";
  auto r = StartPs(name, "UDP");
  ASSERT_EQ(r.ApiRespBasic.ErrorCode, 0) << r.ApiRespBasic.Desp;
  const int udp = BindLoopback(SOCK_DGRAM), tcp = BindLoopback(SOCK_STREAM);
  auto relay = [&](std::string net, std::string target, std::string callId, int64_t tcpaPort = 0) {
    base::RelayRTPInput in;
    in.StreamName = name;
    in.TargetAddr = std::move(target);
    in.CallID = std::move(callId);
    in.Network = std::move(net);
    in.TCPAPort = tcpaPort;
    return mgr_->RelayRTP(in);
  };
  const std::string udpTarget = "127.0.0.1:" + std::to_string(PortOf(udp));
  const std::string tcpTarget = "127.0.0.1:" + std::to_string(PortOf(tcp));
  ASSERT_FALSE(relay("UDP", udpTarget, "c-udp"));
  ASSERT_FALSE(relay("TCP", tcpTarget, "c-tcp"));
  const int tcpConn = AcceptWithin(tcp);
  ASSERT_GE(tcpConn, 0);
  // A free port for the superior to connect to.
  const int probe = BindLoopback(SOCK_STREAM);
  const int tcpaPort = PortOf(probe);
  ::close(probe);
  ASSERT_FALSE(relay("TCPA", "127.0.0.1:1", "c-tcpa", tcpaPort));
  const int tcpaConn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(tcpaPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(tcpaConn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(WaitUntil([&] { return SubIds(name).size() == 3; })) << Stat(name).dump();

  struct Refusal {
    const char* what;
    std::string stream, net, target, callId, want;
  } refusals[] = {
      {"unknown stream", "nosuch", "UDP", udpTarget, "x", "不存在此直播间"},
      {"lower-case network", name, "udp", udpTarget, "x", "请求参数(network)有误"},
      {"no port", name, "UDP", "127.0.0.1", "x", "missing port in address"},
      {"a path is no address", name, "TCP", "127.0.0.1/live:1935", "x", "invalid address"},
      {"call id taken", name, "UDP", udpTarget, "c-udp", "callID=c-udp 已经存在"},
  };
  for (const auto& c : refusals) {
    base::RelayRTPInput in;
    in.StreamName = c.stream;
    in.TargetAddr = c.target;
    in.CallID = c.callId;
    in.Network = c.net;
    auto e = mgr_->RelayRTP(in);
    ASSERT_TRUE(e) << c.what;
    EXPECT_NE(e.Text().find(c.want), std::string::npos) << c.what << ": " << e.Text();
  }
  // A listen failure is an error: the port the first TCPA relay holds (it accepted, so free
  // again) is taken by our TCP receiver instead.
  EXPECT_TRUE(relay("TCPA", "", "c-busy", PortOf(tcp)));

  auto sender = Sender(static_cast<int>(r.Data.Port), "--speed 4");
  EXPECT_EQ(ReadFramed(tcpConn, 100), 100);
  EXPECT_EQ(ReadFramed(tcpaConn, 100), 100);
  int datagrams = 0;
  for (int i = 0; i < 100; ++i) {
    uint8_t b[2048];
    pollfd pf{udp, POLLIN, 0};
    if (::poll(&pf, 1, 10000) <= 0) break;
    ssize_t n = ::recv(udp, b, sizeof b, 0);
    if (n >= 12 && (b[0] & 0xC0) == 0x80) ++datagrams;
  }
  EXPECT_EQ(datagrams, 100);

  auto j = Stat(name);
  std::map<std::string, std::string> protocols;
  for (auto& s : j["subs"]) {
    EXPECT_EQ(s["base_type"], "rtp");
    protocols[s["session_id"]] = s["protocol"];
  }
  EXPECT_EQ(protocols["c-udp"], "gb28181 cascade udp");
  EXPECT_EQ(protocols["c-tcp"], "gb28181 cascade tcp");
  EXPECT_EQ(protocols["c-tcpa"], "gb28181 cascade tcp");

  // Removing a relay closes its connection; an unknown call id is no error.
  EXPECT_FALSE(mgr_->DelRelayRTP(name, "c-tcp", "TCP", ""));
  EXPECT_FALSE(mgr_->DelRelayRTP(name, "c-tcpa", "TCPA", "127.0.0.1:1"));
  EXPECT_FALSE(mgr_->DelRelayRTP(name, "nobody", "UDP", ""));
  EXPECT_TRUE(mgr_->DelRelayRTP("nosuch", "c-udp", "UDP", ""));
  for (int fd : {tcpConn, tcpaConn}) {
    uint8_t b[65536];
    ssize_t n = 1;
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 10000) <= 0) break;
      n = ::recv(fd, b, sizeof b, 0);
    }
    EXPECT_EQ(n, 0) << "the relay's connection stays open";
  }
  for (int fd : {udp, tcp, tcpConn, tcpaConn}) ::close(fd);
}

// ---------------------------------------------------------------- dumps

TEST_F(Ctrl, DumpFilesStayInTheDumpFolder) {
  EXPECT_EQ(mgr_->SetRTPDump("nosuch", true).Text(), "流不存在");
  ASSERT_EQ(StartPs("ps_dump", "UDP").ApiRespBasic.ErrorCode, 0);
  EXPECT_FALSE(mgr_->SetRTPDump("ps_dump", true));
  EXPECT_TRUE(fs::exists(dir_ / "dump" / "dump_ps_dump.rtp"));
  EXPECT_FALSE(mgr_->SetRTPDump("ps_dump", false));
  // A stream name with folder parts never names a file elsewhere.
  const std::string sneaky = "x/../../../escaped";
  mgr_->GetOrCreateGroup("", sneaky);
  EXPECT_TRUE(mgr_->SetRTPDump(sneaky, true));
  // A dump path in the start request is confined the same way; the input starts without it.
  base::ApiCtrlStartRtpPubReq req;
  req.StreamName = "ps_dump2";
  req.Network = "UDP";
  req.DebugDumpPacket = "../../ctrl_escape.rtp";
  EXPECT_EQ(mgr_->CtrlStartRtpPub(req).ApiRespBasic.ErrorCode, 0);
  EXPECT_FALSE(fs::exists(dir_.parent_path().parent_path() / "ctrl_escape.rtp"));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escaped.rtp"));
  for (auto& e : fs::recursive_directory_iterator(dir_))
    EXPECT_EQ(e.path().string().find("escaped"), std::string::npos) << e.path();
}

// ---------------------------------------------------------------- storage settings

TEST_F(Ctrl, StorageSettingsRefuseUnsafePathsAndKeepOldValuesOnFailure) {
  base::SetConfigInput good;
  good.Storage.Path = (dir_ / "root" / "rec").string();
  good.Storage.Days = 3;
  good.Storage.DiskUsageRatio = 80;
  good.Storage.FragmentDurationS = 60;
  good.Storage.Format = "ts";
  good.Storage.Secret = "s3cr3t";
  ASSERT_FALSE(mgr_->ReloadConfig(good));
  EXPECT_TRUE(fs::exists(dir_ / "configs" / "release.vaz.toml"));
  base::SetConfigInput got;
  mgr_->GetConfig(got);
  EXPECT_EQ(got.Storage.Path, good.Storage.Path);
  EXPECT_EQ(got.Storage.Days, 3);

  struct Case {
    const char* what;
    std::string path;
  } refused[] = {
      {"root folder", "/"},
      {"root by another spelling", "/tmp/.."},
      {"working folder", dir_.string()},
      {"a parent of the working folder", dir_.parent_path().string()},
      {"outside the storage root", (dir_ / "elsewhere").string()},
      {"climbing out of the root", (dir_ / "root" / ".." / "elsewhere").string()},
  };
  for (const auto& c : refused) {
    base::SetConfigInput in = good;
    in.Storage.Path = c.path;
    in.Storage.Days = 9;
    EXPECT_TRUE(mgr_->ReloadConfig(in)) << c.what;
    mgr_->GetConfig(got);
    EXPECT_EQ(got.Storage.Path, good.Storage.Path) << c.what;
    EXPECT_EQ(got.Storage.Days, 3) << c.what;
  }

  // A rewrite that cannot be written leaves the old settings in force.
  fs::rename(dir_ / "configs", dir_ / "configs.keep");
  std::ofstream(dir_ / "configs") << "not a folder";
  base::SetConfigInput next = good;
  next.Storage.Path = (dir_ / "root" / "rec2").string();
  next.Storage.Days = 7;
  EXPECT_TRUE(mgr_->ReloadConfig(next));
  mgr_->GetConfig(got);
  EXPECT_EQ(got.Storage.Path, good.Storage.Path);
  EXPECT_EQ(got.Storage.Days, 3);
  fs::remove(dir_ / "configs");
  fs::rename(dir_ / "configs.keep", dir_ / "configs");
  EXPECT_FALSE(mgr_->ReloadConfig(next));
  mgr_->GetConfig(got);
  EXPECT_EQ(got.Storage.Days, 7);

  EXPECT_FALSE(mgr_->FrameInfoGroup("nosuch"));
}

// ---------------------------------------------------------------- the control API on the engine

TEST_F(Ctrl, ControlApiRoutesReachTheOperations) {
  const std::string base = "http://" + addrs_.Http + "/api";
  auto r = StartPs("api_ps", "UDP");
  ASSERT_EQ(r.ApiRespBasic.ErrorCode, 0);
  // The statistics routes read what the group reported on its first tick.
  ASSERT_TRUE(WaitUntil([&] { return Shell("curl -s '" + base + "/stat/all_group'").find("api_ps") != std::string::npos; }));
  auto group = nlohmann::json::parse(Shell("curl -s '" + base + "/stat/group?stream_name=api_ps'"));
  EXPECT_EQ(group["code"], 0);
  EXPECT_EQ(group["data"]["pub"]["session_id"], r.Data.SessionId);
  auto kick = nlohmann::json::parse(Shell("curl -s -X POST -H 'Content-Type: application/json' -d '{\"stream_name\":\"api_ps\",\"session_id\":\"" +
                                          r.Data.SessionId + "\"}' '" + base + "/ctrl/kick_session'"));
  EXPECT_EQ(kick["code"], 0) << kick.dump();
  EXPECT_TRUE(WaitUntil([&] { auto g = mgr_->GetGroup("", "api_ps"); return !g || !g->PsPubSession(); }));
}

// A page of another origin (the application's, a LAN browser's) reads recording files with
// the stream's token, and nothing else; a rebound name that sets Host and Origin alike is
// refused.
TEST_F(Ctrl, RecordFilesTakeTheStreamTokenRebindingIsRefused) {
  base::SetConfigInput in;
  in.Storage.Path = (dir_ / "root" / "tok").string();
  in.Storage.Days = 3;
  in.Storage.DiskUsageRatio = 80;
  in.Storage.FragmentDurationS = 60;
  ASSERT_FALSE(mgr_->ReloadConfig(in));
  fs::create_directories(dir_ / "root" / "tok" / "34020000001320000001" / "ch1" / "20260305");
  std::ofstream(dir_ / "root" / "tok" / "34020000001320000001" / "ch1" / "20260305" / "1-2.mp4") << "segment";
  const std::string file = "http://" + addrs_.Http + "/api/records/hls/34020000001320000001/ch1/20260305/1-2.mp4";
  const std::string token = vornikmd5::Md5("ctrl-key34020000001320000001_ch1");
  auto status = [&](const std::string& url, const std::string& headers) {
    return Shell("curl -s -o /dev/null -w '%{http_code}' " + headers + " '" + url + "'");
  };
  const std::string app = "-H 'Origin: http://app.example:10000'";
  EXPECT_EQ(status(file + "?vaz_secret=" + token, app), "200");
  EXPECT_NE(Shell("curl -s -D - -o /dev/null " + app + " '" + file + "?vaz_secret=" + token + "'")
                .find("Access-Control-Allow-Origin: *"),
            std::string::npos);
  EXPECT_EQ(status(file, app), "403");
  EXPECT_EQ(status(file + "?vaz_secret=" + vornikmd5::Md5("ctrl-key34020000001320000001_ch2"), app), "403");
  EXPECT_EQ(status("http://" + addrs_.Http + "/api/stat/all_group?vaz_secret=" + token, app), "403");
  EXPECT_EQ(status(file, ""), "200");  // the host's own tools need none

  const std::string port = addrs_.Http.substr(addrs_.Http.rfind(':') + 1);
  const std::string rebound = "-H 'Host: rebind.example:" + port + "' -H 'Origin: http://rebind.example:" + port + "'";
  EXPECT_EQ(status("http://" + addrs_.Http + "/api/stat/all_group", rebound), "403");
  EXPECT_EQ(status("http://" + addrs_.Http + "/api/stat/all_group", "-H 'Origin: http://localhost:10000'"), "200");
}

// ---------------------------------------------------------------- relay pull answers

TEST_F(Ctrl, RelayPullAnswersAndCredentialsStayHidden) {
  EXPECT_EQ(mgr_->CtrlStopRelayPull("nosuch").ApiRespBasic.ErrorCode, 1001);
  auto bad = mgr_->CtrlStartRelayPull({.Url = "%zz"});
  EXPECT_EQ(bad.ApiRespBasic.ErrorCode, 2001);
  // Nothing listens there: whatever the pull answers, the name comes from the path and no
  // statistics reply shows the camera's password.
  auto r = mgr_->CtrlStartRelayPull({.Url = "rtmp://admin:pa55w0rd@127.0.0.1:1/live/cam1"});
  if (r.ApiRespBasic.ErrorCode == 0) {
    EXPECT_EQ(r.Data.StreamName, "cam1");
  } else {
    EXPECT_EQ(r.ApiRespBasic.ErrorCode, 2001);
  }
  ASSERT_TRUE(mgr_->GetGroup("", "cam1"));
  EXPECT_EQ(Stat("cam1").dump().find("pa55w0rd"), std::string::npos);
  EXPECT_EQ(mgr_->CtrlStartRelayPush({.StreamName = "nosuch"}).ApiRespBasic.ErrorCode, 1001);
  EXPECT_EQ(mgr_->CtrlDelRelayPush({.StreamName = "nosuch"}).ApiRespBasic.ErrorCode, 1001);
}

}  // namespace
}  // namespace logic
