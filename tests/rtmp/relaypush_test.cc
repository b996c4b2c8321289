// Relay push against ffmpeg targets: reconnection after the target restarts, a restart at
// a key frame with the cached metadata and sequence headers, and the bounded queues.
#include "vidadedav/pkg/relaypush/relay_push.h"

#include <array>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

#include "lib/pkg/conc/ebr.h"
#include "tests/rtmp/test_util.h"

namespace rtmptest {
namespace {

namespace asio = boost::asio;

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    th.join();
    // Sessions still held by replaced map views go while their loop exists.
    conc::ebr::Collect();
  }
};

TEST(RelayPush, ReconnectsAfterTargetRestartAndStartsAtKeyFrame) {
  TempDir dir("relaypush");
  ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -y {} -metadata comment=relaytest -f flv '{}'",
                                    TestSrc(20, 25), dir / "src.flv").c_str()), 0);
  auto msgs = FlvToMsgs(dir / "src.flv");
  ASSERT_GT(msgs.size(), 300u);
  int port = FreePort();
  std::string url = fmt::format("rtmp://127.0.0.1:{}/live/in", port);
  // The first target leaves after two seconds of media; a second one takes its place.
  std::thread targets([&] {
    std::system(fmt::format("timeout 30 ffmpeg -nostdin -loglevel error -y -listen 1 -i {} -t 2 -c copy '{}'", url, dir / "out1.flv").c_str());
    std::system(fmt::format("timeout 30 ffmpeg -nostdin -loglevel error -y -listen 1 -i {} -c copy '{}'", url, dir / "out2.flv").c_str());
  });
  Loop loop;
  auto m = relaypush::NewPushSessionManage(loop.io.get_executor());
  m->WithPushUrl("s1", url, 3000).WithAppName("live").WithStreamName("t");
  m->Start();
  EXPECT_EQ(m->GetPushUrl("s1"), url);
  // The group primes the manager before its first message.
  m->WithFresh(false);
  // Feeds until the latest push session has had five seconds of video: a loaded machine may
  // start the second target late or need more than one retry.
  std::set<std::string> keys;
  int sinceNewSession = 0;
  for (auto& msg : msgs) {
    m->Write(msg);
    if (msg.IsVideo()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      size_t before = keys.size();
      for (auto& st : m->GetStats())
        if (!st.StatSession.SessionId.empty()) keys.insert(st.StatSession.SessionId);
      sinceNewSession = keys.size() == before ? sinceNewSession + 1 : 0;
      if (keys.size() >= 2 && sinceNewSession >= 125) break;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m->Dispose();
  targets.join();
  EXPECT_GE(keys.size(), 2u) << "a new push session after the target restarted";
  EXPECT_GT(CountVideoFrames(dir / "out1.flv"), 10);
  auto s = InspectFlvStart(dir / "out2.flv");
  EXPECT_TRUE(s.meta && s.vseq && s.aseq && s.firstVideoKey);
  EXPECT_GT(s.videoFrames, 25);
  EXPECT_EQ(Sh(fmt::format("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '{}' | head -1",
                           dir / "out2.flv")).substr(0, 1), "K");
  // The metadata the target saw is ours (the cached one, sent before the key frame).
  EXPECT_EQ(Sh(fmt::format("ffprobe -v error -show_entries format_tags=comment -of csv=p=0 '{}'", dir / "out2.flv")),
            "relaytest\n");
}

TEST(RelayPush, OnlyRtmpTargetsAreAdded) {
  Loop loop;
  auto m = relaypush::NewPushSessionManage(loop.io.get_executor());
  for (const char* url : {"rtmps://127.0.0.1/live/t", "http://127.0.0.1/live/t", "rtmp://127.0.0.1/live/t\r\nX: y",
                          "127.0.0.1/live/t", "rtmp://[::1/live"}) {
    m->WithPushUrl("s1", url, 1000);
    EXPECT_EQ(m->GetPushUrl("s1"), "") << url;
  }
  // A target that refuses: the push exists and retries; it shows empty statistics meanwhile.
  int port = FreePort();
  std::string url = fmt::format("rtmp://127.0.0.1:{}/live/t", port);
  m->WithPushUrl("s1", url, 1000);
  m->Start();
  EXPECT_EQ(m->GetPushUrl("s1"), url);
  // Changing a known id to a URL with control characters is refused too.
  m->WithPushUrl("s1", url + "\n", 1000);
  EXPECT_EQ(m->GetPushUrl("s1"), url);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stats = m->GetStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].StatSession.SessionId, "");
  EXPECT_EQ(m->MovePushUrl("unknown"), 1);
  EXPECT_EQ(m->MovePushUrl("s1"), 0);
  m->Dispose();
}

TEST(RelayPush, FullQueuesDropInsteadOfWaiting) {
  Loop loop;
  base::RtmpMsg msg;
  msg.Header.MsgTypeId = 8;
  msg.Payload = base::SharedBytes::Copy(std::vector<uint8_t>{0xAF, 1, 0x21});
  // A manager whose fan-out task has not started holds kQueueSize messages.
  auto m = relaypush::NewPushSessionManage(loop.io.get_executor());
  for (int i = 0; i < relaypush::kQueueSize + 1; ++i) m->Write(msg);
  EXPECT_EQ(m->DroppedCount(), 1u);

  // A push whose connection attempt hangs (TCP accepted, no answer) holds kQueueSize messages.
  asio::io_context aio;
  asio::ip::tcp::acceptor acc(aio, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto p = relaypush::NewRtmpPushSession(loop.io.get_executor(), m);
  p->WithPushUrl(fmt::format("rtmp://127.0.0.1:{}/live/t", acc.local_endpoint().port()));
  p->WithReconInterval(0);
  p->Start();
  EXPECT_EQ(p->GetReconInterval(), relaypush::kDefaultReconIntervalMs);
  // The push is connected once its handshake's first bytes arrive; the test never answers.
  acc.non_blocking(true);
  asio::ip::tcp::socket peer(aio);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  boost::system::error_code ec;
  while (acc.accept(peer, ec), ec && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(ec) << ec.message();
  peer.non_blocking(true);
  std::array<char, 4096> hello{};
  std::size_t got = 0;
  while ((got = peer.read_some(asio::buffer(hello), ec)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(got, 0u) << ec.message();
  for (int i = 0; i < relaypush::kQueueSize + 1; ++i) p->Write(msg);
  EXPECT_EQ(p->DroppedCount(), 1u);
  // The first liveness answer is always yes; from then on a hanging push has moved no byte.
  (void)p->IsAlive();
  EXPECT_EQ(p->IsAlive(), (std::pair<bool, bool>{false, false}));
  EXPECT_FALSE(p->Dispose());
  m->Dispose();
}

}  // namespace
}  // namespace rtmptest
