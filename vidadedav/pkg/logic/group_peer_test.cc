// The stream group between real peers on loopback: ffmpeg publishes RTMP to a server whose
// sessions this test routes into one group; ffprobe plays it over RTMP and HTTP-FLV.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <memory>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/httpflv/sub_session.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/null_group_observer.h"
#include "vidadedav/pkg/rtmp/server.h"
#include "vidadedav/pkg/rtmp/server_session.h"

extern char** environ;

namespace logic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using NullObserver = NullGroupObserver;

// What the manager does for RTMP sessions, for one stream. The group is made when the publisher
// comes, as the manager makes it: an empty group ends itself at its first tick, and a loaded
// machine can take longer than that to start ffmpeg.
class Route final : public rtmp::IServerObserver {
 public:
  explicit Route(std::function<std::shared_ptr<Group>()> make) : make_(std::move(make)) {}
  std::shared_ptr<Group> group() {
    std::lock_guard lk(mu_);
    return g_;
  }
  void OnDelRtmpPubSession(rtmp::ServerSession* s) override {
    if (auto g = group()) g->DelRtmpPubSession(s->shared_from_this());
  }
  void OnDelRtmpSubSession(rtmp::ServerSession* s) override {
    if (auto g = group()) g->DelRtmpSubSession(s->shared_from_this());
  }
  vornikerrors::Error OnNewRtmpPubSession(rtmp::ServerSession* s) override {
    std::shared_ptr<Group> g;
    {
      std::lock_guard lk(mu_);
      if (!g_) g_ = make_();
      g = g_;
    }
    auto err = g->AddRtmpPubSession(s->shared_from_this());
    if (err) ++refused;
    return err;
  }
  vornikerrors::Error OnNewRtmpSubSession(rtmp::ServerSession* s) override {
    auto g = group();
    if (!g) return vornikerrors::Error::New("no such stream");
    g->AddRtmpSubSession(s->shared_from_this());
    return {};
  }
  void OnRtmpConnect(rtmp::ServerSession*, const rtmp::ObjectPairArray&) override {}
  std::atomic<int> refused{0};

 private:
  std::function<std::shared_ptr<Group>()> make_;
  std::mutex mu_;
  std::shared_ptr<Group> g_;
};

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int Wait(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  pclose(f);
  return out;
}

template <class P>
bool Eventually(P pred, int tries = 1000) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Serves one HTTP-FLV player per connection: reads the request head, hands the socket over.
asio::awaitable<void> ServeFlv(asio::ip::tcp::acceptor& acc, Route& route) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::streambuf head;
    auto [ec2, n] = co_await asio::async_read_until(sock, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec2) continue;
    std::string req(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    auto path = req.substr(4, req.find(' ', 4) - 4);
    auto url = base::ParseHttpflvUrl("http://127.0.0.1" + path);
    auto s = httpflv::NewSubSession(std::move(sock), false, "", url.ctx);
    if (!s) continue;
    auto sub = *s;
    auto g = route.group();
    if (!g) continue;
    g->AddHttpflvSubSession(sub);
    co_await sub->RunLoop();
    sub->Dispose();
    g->DelHttpflvSubSession(sub);
  }
}

TEST(GroupPeer, RtmpPublishToRtmpAndFlvPlayers) {
  auto conf = std::make_shared<Config>();
  conf->GopCacheConfig.GopNum = 1;
  conf->RtmpConfig.PubTimeoutSec = 10;
  NullObserver obs;
  Route route([&] { return NewGroup("live", "cam1", conf, {}, &obs); });

  asio::io_context ctx(2);
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i) loops.emplace_back([&] { ctx.run(); });

  rtmp::Server server(ctx.get_executor(), "127.0.0.1:0", &route);
  ASSERT_FALSE(server.Listen());
  asio::co_spawn(ctx, server.RunLoop(), asio::detached);
  asio::ip::tcp::acceptor flvAcc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(ctx, ServeFlv(flvAcc, route), asio::detached);
  std::string port = server.ListenAddr().substr(server.ListenAddr().rfind(':') + 1);
  std::string rtmpUrl = "rtmp://127.0.0.1:" + port + "/live/cam1";
  std::string flvUrl = "http://127.0.0.1:" + std::to_string(flvAcc.local_endpoint().port()) + "/live/cam1.flv";

  // Longer than the test takes on a loaded machine (the probes below may take tens of seconds):
  // the publisher must still be there when the second one comes. Killed at the end either way.
  pid_t pub = Spawn({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f",
                     "lavfi", "-i", "sine", "-t", "300", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                     "-c:a", "aac", "-f", "flv", rtmpUrl});
  struct KillOnExit {
    pid_t& pid;
    ~KillOnExit() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        Wait(pid);
      }
    }
  } killPub{pub};
  ASSERT_TRUE(Eventually([&] { return route.group() && route.group()->HasInSession(); }));
  auto group = route.group();
  std::this_thread::sleep_for(1500ms);  // a GOP is cached: players join late

  // Late joiners start at a key frame and see both tracks.
  for (const auto& url : {rtmpUrl, flvUrl}) {
    SCOPED_TRACE(url);
    auto streams = Output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + url + "'");
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    auto frames = Output("ffprobe -v error -select_streams v -read_intervals %+#3 -show_entries frame=key_frame "
                      "-of csv=p=0 '" + url + "'");
    EXPECT_EQ(frames.substr(0, 1), "1") << frames;
  }
  auto errors = Output("ffmpeg -v error -i '" + flvUrl + "' -t 3 -f null - 2>&1");
  EXPECT_EQ(errors, "");

  // A second publisher of the same stream is refused; the first goes on.
  pid_t second = Spawn({"ffmpeg", "-v", "quiet", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10", "-t",
                        "3", "-c:v", "libx264", "-f", "flv", rtmpUrl});
  EXPECT_NE(Wait(second), 0);
  EXPECT_EQ(route.refused.load(), 1);
  EXPECT_TRUE(group->HasInSession());

  // The publisher's end removes the input.
  kill(pub, SIGKILL);
  Wait(pub);
  pub = 0;
  EXPECT_TRUE(Eventually([&] { return !group->HasInSession(); }));

  group->Dispose();
  server.Dispose();
  flvAcc.close();
  guard.reset();
  ctx.stop();
  for (auto& t : loops) t.join();
}

// A player that leaves from a thread that then goes quiet (a loop whose players have all gone)
// is freed by the guards of other threads: its set entry is not kept, with the session, its
// connection and its writer, for that thread's batch of retired entries.
TEST(GroupPeer, AFlvPlayerThatLeftFromAQuietThreadIsFreed) {
  auto conf = std::make_shared<Config>();
  NullObserver obs;
  auto g = NewGroup("live", "quiet", conf, {}, &obs);
  asio::io_context ctx(1);
  auto work = asio::make_work_guard(ctx);
  std::thread loop([&] { ctx.run(); });
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(ctx);
  peer.connect(acc.local_endpoint());
  auto url = base::ParseHttpflvUrl("http://127.0.0.1/live/quiet.flv");
  auto made = httpflv::NewSubSession(acc.accept(), false, "", url.ctx);
  ASSERT_TRUE(made);
  std::shared_ptr<httpflv::SubSession> sub = std::move(*made);
  std::weak_ptr<httpflv::SubSession> weak = sub;
  std::atomic<bool> left{false}, done{false};
  std::thread quiet([&g, &left, &done, sub]() mutable {
    g->AddHttpflvSubSession(sub);
    g->DelHttpflvSubSession(sub);
    sub->Dispose();
    sub.reset();
    left = true;
    while (!done) std::this_thread::sleep_for(1ms);
  });
  sub.reset();
  while (!left) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(Eventually([&] {
    g->GetStat(10);  // reads the sets, as the tick and the fan-out do
    return weak.expired();
  }, 300));
  done = true;
  quiet.join();
  g->Dispose();
  work.reset();
  ctx.stop();
  loop.join();
}

}  // namespace
}  // namespace logic
