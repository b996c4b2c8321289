#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include <nlohmann/json.hpp>

#include "pkg/pullcms/test_peers.h"

namespace pullcms {
namespace {

using namespace pullcms::testing;
using namespace std::chrono_literals;

asio::awaitable<void> AddOne(std::shared_ptr<Core> core, std::map<std::string, std::string>* urls, std::string id) {
  media::PullInput in(id, urls->at(id), "Other");
  (void)co_await core->AddNewDevice(in);
}

// 500 sources that accept and never answer, 480 that refuse while they are added and answer by
// the time the pass runs, 20 on the GStreamer camera. The pass must end, and report the 480
// that came online and nothing of the black holes.
TEST(StatusPassScale, ThousandDevicesHalfBlackHoles) {
  auto* cam = SharedCamera();
  ASSERT_NE(cam, nullptr);
  Loop loop;
  auto rec = std::make_shared<Recorder>();
  Options o;
  o.executor = loop.ex();
  o.event = rec;
  o.startTasks = false;
  auto core = Core::NewCore(o);
  BlackHole hole;
  unsigned short later = ClosedPort();
  std::map<std::string, std::string> urls;
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = "dev" + std::to_string(i);
    urls[id] = i < 500 ? Local(hole.port()) : i < 980 ? Local(later) : cam->Url("/open");
    ids.push_back(id);
  }
  // The silent and refusing ones are added with short limits; the camera with the usual ones.
  auto addAll = [&](std::vector<std::string> some) {
    loop.Run(asio::co_spawn(
        loop.ex(),
        ForEachBounded(
            std::move(some), 100, [&](std::string id) { return AddOne(core, &urls, std::move(id)); }, "add"),
        asio::use_awaitable));
  };
  SetProbeLimitsForTest({300ms, 300ms});
  addAll({ids.begin(), ids.begin() + 980});
  SetProbeLimitsForTest({});
  addAll({ids.begin() + 980, ids.end()});
  ASSERT_EQ(core->DeviceCount(), 1000u);
  Scripted answering(loop.ex(), AlwaysOK, later);
  rec->Clear();
  auto start = std::chrono::steady_clock::now();
  loop.Run(core->CheckStatusOnce());
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "status pass over 1000 devices (500 black holes, 64 at once): " << took << " s" << std::endl;
  std::map<std::string, std::vector<std::string>> byDevice;
  {
    std::lock_guard l(rec->mu);
    for (const auto& s : rec->statuses)
      byDevice[s.DeviceID].push_back(s.ChannelID + "|" + (s.IsOnline ? "1" : "0") + "|" + s.Reason);
  }
  // The camera's 20 may flap when a loaded machine slows its answers past the line limit;
  // the black holes report nothing (offline already) and the 480 exactly their coming online.
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(byDevice.contains("dev" + std::to_string(i))) << i;
  for (int i = 500; i < 980; ++i) {
    std::string id = "dev" + std::to_string(i);
    EXPECT_EQ(byDevice[id], (std::vector<std::string>{"|1|设备上线", id + "_01|1|鉴权通过", "|1|鉴权通过"})) << id;
  }
  core->Close();
}

struct ChurnPeers {
  std::shared_ptr<Core> core;
  std::string good, refused, ctrl;
};

asio::awaitable<void> Churn(ChurnPeers p, int seed, std::atomic<int>* plays) {
  std::minstd_rand rnd(seed);
  for (int i = 0; i < 150; ++i) {
    std::string id = "d" + std::to_string(rnd() % 12);
    std::string channel = id + "_01";
    switch (rnd() % 6) {
      case 0: {
        static const char* kEvents[] = {"Add", "Edit", "ServerRestart"};
        media::PullInput in(id, rnd() % 4 ? p.good : p.refused, kEvents[rnd() % 3]);
        (void)co_await p.core->AddNewDevice(in);
        break;
      }
      case 1:
      case 2: {
        media::PlayInput in;
        in.DeviceID = id;
        in.ChannelID = channel;
        in.VAZStreamID = id + "_" + channel;
        in.KeepAliveURL = p.ctrl;
        in.PULLURL = p.good;
        auto [started, r] = co_await p.core->Play(in, false);
        if (started) ++*plays;
        break;
      }
      case 3:
        (void)co_await p.core->StopPlay(id, channel);
        break;
      case 4: {
        media::UpdateStreamKeepaliveInput rep;
        rep.StreamName = id + "_" + channel;
        rep.IdleStartAt = rnd() % 2 ? 1 : 0;
        p.core->UpdateStreamKeepalive(rep);
        break;
      }
      default:
        for (const auto& [key, json] : p.core->GetLiveingStreams()) EXPECT_TRUE(nlohmann::json::accept(json)) << key;
        (void)p.core->Living(id, channel);
    }
  }
}

// Adds, edits, plays, stops and reports from many coroutines on three threads while the two
// periodic passes run every few milliseconds (run under the sanitizers).
TEST(BridgeChurn, ConcurrentCallsWhilePassesRun) {
  Loop loop;
  Scripted src(loop.ex(), AlwaysOK);
  ControlAPI api(loop.ex());
  auto rec = std::make_shared<Recorder>();
  Options o;
  o.executor = loop.ex();
  o.event = rec;
  o.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(5);
  o.statusFirst = o.keepAliveFirst = 1ms;
  o.statusEvery = 5ms;
  o.keepAliveEvery = 1ms;
  auto core = Core::NewCore(o);
  ChurnPeers peers{core, Local(src.port()), Local(ClosedPort()), api.addr()};
  std::atomic<int> plays{0};
  std::vector<std::future<void>> runs;
  for (int w = 0; w < 8; ++w)
    runs.push_back(asio::co_spawn(loop.ex(), Churn(peers, w + 1, &plays), asio::use_future));
  for (auto& r : runs) r.get();
  core->Close();
  EXPECT_GT(plays.load(), 0);
  for (const auto& [key, json] : core->GetLiveingStreams()) {
    auto j = nlohmann::json::parse(json);
    EXPECT_EQ(key, j["stream_name"].get<std::string>());
    // A pass under way when Close was called may still end a stream: one that is not living
    // must be gone from the list too.
    if (!core->Living(j["device_id"], j["channel_id"])) EXPECT_FALSE(core->GetLiveingStreams().contains(key)) << key;
  }
  // The stop requests the keep-alive made reached the stream server.
  bool stopped = false;
  for (const auto& r : api.Requests()) stopped |= r.line.find("stop_relay_pull") != std::string::npos;
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace pullcms
