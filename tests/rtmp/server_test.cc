// The RTMP listener against real peers: ffmpeg publishes over RTMP and RTMPS, ffmpeg and
// rtmpdump play through a small relay; end reports by role, refusals and listen failures.
#include "vidadedav/pkg/rtmp/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <future>
#include <thread>

#include "tests/rtmp/test_relay.h"
#include "tests/rtmp/test_util.h"

extern "C" char** environ;

namespace rtmptest {
namespace {

using rtmp::Error;
using rtmp::ServerSession;

// The stream manager's part in these tests: the relay admits, the counters record the end
// reports and the remote addresses the sessions see.
class Observer : public rtmp::IServerObserver {
 public:
  explicit Observer(asio::io_context& io) : relay(io) {}
  void OnDelRtmpPubSession(ServerSession*) override { ++delPub; }
  void OnDelRtmpSubSession(ServerSession*) override { ++delSub; }
  Error OnNewRtmpPubSession(ServerSession* s) override {
    remoteAddr = s->GetStat().RemoteAddr;
    if (refuse) return Error::New("refused by test");
    return relay.OnNewRtmpPubSession(s);
  }
  Error OnNewRtmpSubSession(ServerSession* s) override {
    if (refuse) return Error::New("refused by test");
    return relay.OnNewRtmpSubSession(s);
  }
  void OnRtmpConnect(ServerSession* s, const rtmp::ObjectPairArray& o) override {
    ++connects;
    relay.OnRtmpConnect(s, o);
  }
  TestRelay relay;
  std::atomic<int> delPub{0}, delSub{0}, connects{0};
  std::atomic<bool> refuse{false};
  std::string remoteAddr;
};

// A server with its accept loop on its own thread.
struct Running {
  asio::io_context io;
  Observer obs{io};
  rtmp::Server srv{io.get_executor(), "127.0.0.1:0", &obs};
  std::future<Error> loop;
  std::thread th;
  void Start() {
    loop = asio::co_spawn(io, srv.RunLoop(), asio::use_future);
    th = std::thread([this] { io.run(); });
  }
  std::string Url(const char* scheme, const char* stream = "t") {
    return fmt::format("{}://{}/live/{}", scheme, srv.ListenAddr(), stream);
  }
  // Disposes the listener and waits for the accept loop; sessions finish on their own.
  Error Stop() {
    srv.Dispose();
    Error err = loop.get();
    for (int i = 0; i < 200 && (obs.delPub + obs.delSub) < expectReports; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    io.stop();
    th.join();
    return err;
  }
  int expectReports = 0;
};

TEST(RtmpServer, PublishAndPlayOverTcpAndTls) {
  TempDir dir("rtmp_srv");
  ASSERT_TRUE(MakeCert(dir / "cert.pem", dir / "key.pem"));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "rtmps" : "rtmp");
    Running r;
    Error err = tls ? r.srv.ListenWithTLS(dir / "cert.pem", dir / "key.pem") : r.srv.Listen();
    ASSERT_FALSE(err) << err.Text();
    r.Start();
    const char* scheme = tls ? "rtmps" : "rtmp";
    // The publisher outlasts the players however slowly they start; it is stopped after them.
    std::string pubCmd =
        fmt::format("exec ffmpeg -nostdin -loglevel error -re {} -f flv {}", TestSrc(60, 25), r.Url(scheme));
    pid_t pubPid = 0;
    const char* pubArgv[] = {"/bin/sh", "-c", pubCmd.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&pubPid, "/bin/sh", nullptr, nullptr, const_cast<char**>(pubArgv), environ), 0);
    for (int i = 0; i < 300 && r.obs.relay.keyFrames < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> outs = {dir / "ffmpeg.flv"};
    std::vector<std::string> cmds = {
        fmt::format("timeout -k 2 40 ffmpeg -nostdin -loglevel error -y -i {} -t 1.5 -c copy -f flv '{}'", r.Url(scheme),
                    outs[0])};
    if (!tls) {
      outs.push_back(dir / "rtmpdump.flv");
      // rtmpdump may stay in a read after SIGTERM: -k ends it for sure.
      cmds.push_back(fmt::format("timeout -k 2 40 rtmpdump -q --live -r {} -o '{}' --stop 2", r.Url(scheme), outs[1]));
    }
    std::vector<std::thread> players;
    for (auto& c : cmds) players.emplace_back([c] { std::system(c.c_str()); });
    for (auto& p : players) p.join();
    ::kill(pubPid, SIGTERM);
    ::waitpid(pubPid, nullptr, 0);
    r.expectReports = 1 + static_cast<int>(cmds.size());
    Error end = r.Stop();
    EXPECT_TRUE(end) << "the accept loop ends with the listener's close error";
    EXPECT_EQ(r.obs.delPub, 1);
    EXPECT_EQ(r.obs.delSub, static_cast<int>(cmds.size()));
    EXPECT_EQ(r.obs.remoteAddr.rfind("127.0.0.1:", 0), 0u) << r.obs.remoteAddr;
    for (auto& o : outs) {
      auto s = InspectFlvStart(o);
      EXPECT_TRUE(s.meta && s.vseq && s.aseq && s.firstVideoKey) << o;
      EXPECT_GT(s.videoFrames, 5) << o;
    }
  }
}

TEST(RtmpServer, RefusedOrUnfinishedSessionsGetNoEndReport) {
  Running r;
  ASSERT_FALSE(r.srv.Listen());
  r.Start();
  r.obs.refuse = true;
  // A refused publisher and a refused player.
  EXPECT_NE(std::system(fmt::format("ffmpeg -nostdin -loglevel quiet {} -f flv {}", TestSrc(1), r.Url("rtmp")).c_str()), 0);
  std::system(fmt::format("timeout 5 ffmpeg -nostdin -loglevel quiet -y -i {} -t 1 -f null -", r.Url("rtmp")).c_str());
  // A peer that connects and leaves before publish or play.
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    auto addr = r.srv.ListenAddr();
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)))));
    s.close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.Stop();
  EXPECT_GE(r.obs.connects, 1);
  EXPECT_EQ(r.obs.delPub, 0);
  EXPECT_EQ(r.obs.delSub, 0);
}

// Out of descriptors, the accept loop sheds the waiting peer from its reserve and goes on.
TEST(RtmpServer, AcceptSurvivesRunningOutOfDescriptors) {
  Running r;
  ASSERT_FALSE(r.srv.Listen());
  r.Start();
  // The accept loop has started (and made its timer) before the descriptors run out: it was
  // queued before this.
  std::promise<void> started;
  asio::post(r.io, [&] { started.set_value(); });
  started.get_future().wait();
  auto addr = r.srv.ListenAddr();
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Above the highest descriptor in use, so the server's reserve stays below the limit.
  unsigned long top = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) top = std::max(top, std::strtoul(e->d_name, nullptr, 10) + 1);
    ::closedir(d);
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(top + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fill.push_back(fd);
  ::close(fill.back());  // room for the peer's socket, none for the server's side
  fill.pop_back();
  bool shed = false;
  int peer = ::socket(AF_INET, SOCK_STREAM, 0);  // a bare socket: an io_context would need descriptors too
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (peer >= 0 && ::connect(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    timeval tv{10, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    shed = ::recv(peer, b, sizeof b, 0) == 0;  // closed, not left hanging
  }
  if (peer >= 0) ::close(peer);
  for (int fd : fill) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(shed);
  // And a publisher is served afterwards.
  EXPECT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error {} -f flv {}", TestSrc(1), r.Url("rtmp")).c_str()), 0);
  EXPECT_GE(r.obs.connects, 1);
  r.expectReports = 1;
  r.Stop();
}

TEST(RtmpServer, ListenFailuresAndEarlyDispose) {
  TempDir dir("rtmp_srv_bad");
  std::ofstream(dir / "bad.pem") << "not a certificate\n";
  asio::io_context io;
  Observer obs(io);
  struct Case {
    const char* name;
    std::function<Error(rtmp::Server&)> listen;
  };
  for (auto c : std::vector<Case>{
           {"tls missing files", [&](rtmp::Server& s) { return s.ListenWithTLS(dir / "none.pem", dir / "none.key"); }},
           {"tls bad files", [&](rtmp::Server& s) { return s.ListenWithTLS(dir / "bad.pem", dir / "bad.pem"); }},
           {"quic bad files", [&](rtmp::Server& s) { return s.ListenWithQuic(dir / "bad.pem", dir / "bad.pem"); }},
           {"bad address", [&](rtmp::Server& s) { return s.Listen(); }},
       }) {
    rtmp::Server s(io.get_executor(), std::string(c.name) == "bad address" ? "127.0.0.1:99999" : "127.0.0.1:0", &obs);
    EXPECT_TRUE(c.listen(s)) << c.name;
  }
  // The plain listener is not affected, and a Dispose before any connection ends its loop at once.
  rtmp::Server plain(io.get_executor(), "127.0.0.1:0", &obs);
  ASSERT_FALSE(plain.Listen());
  auto port = plain.ListenAddr();
  EXPECT_NE(port, "127.0.0.1:0");
  // A second listener on the same address fails.
  rtmp::Server again(io.get_executor(), port, &obs);
  EXPECT_TRUE(again.Listen());
  auto loop = asio::co_spawn(io, plain.RunLoop(), asio::use_future);
  plain.Dispose();
  io.run();
  EXPECT_TRUE(loop.get());
}

}  // namespace
}  // namespace rtmptest
