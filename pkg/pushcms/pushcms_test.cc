#include "pkg/pushcms/pushcms.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <thread>
#include <vector>

namespace pushcms {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One event-loop thread for the bridge's coroutines.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit Loop(int n = 1) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

// A status as "device/channel online reason" for comparisons.
std::string Text(const DeviceStatus& s) {
  return s.DeviceID + "/" + s.ChannelID + (s.IsOnline ? " on " : " off ") + s.Reason;
}
media::UpdateStreamKeepaliveInput Rep(std::string name) {
  media::UpdateStreamKeepaliveInput in;
  in.StreamName = std::move(name);
  return in;
}
std::vector<std::string> Take(StatusCh& ch) {
  std::vector<std::string> out;
  while (auto s = ch.TryRecv()) out.push_back(Text(*s));
  return out;
}

struct PushBridge : ::testing::Test {
  Loop loop;
  std::shared_ptr<conc::FakeClock> clock = std::make_shared<conc::FakeClock>();
  std::shared_ptr<StatusCh> ch = std::make_shared<StatusCh>(64);
  std::shared_ptr<Core> core;

  // The loop's passes come only from the test (KeepAliveOnce).
  void SetUp() override { core = NewCore(ch, loop.io.get_executor(), Options{24h, 24h, clock}); }
  void Add(const std::string& id) { ASSERT_TRUE(loop.Run(core->AddNewDevice(media::PushInput(id)))); }
  void Report(const std::string& name) { core->UpdateStreamKeepalive(Rep(name)); }
  media::Result Play(const std::string& name) {
    media::PlayInput in;
    in.VAZStreamID = name;
    auto [started, r] = loop.Run(core->Play(in, false));
    EXPECT_FALSE(started);
    return r;
  }
};

TEST_F(PushBridge, ReportsOfUnknownDevicesAndBadNamesAreIgnored) {
  Add("dev1");
  struct Case {
    std::string name;
    std::vector<std::string> statuses;  // sent by the first report
    std::string device, channel;        // what Living must find afterwards (empty: nothing)
  };
  const std::vector<Case> cases = {
      {"other_ch1", {}, "", ""},
      {"dev1", {}, "", ""},
      {"dev1ch1", {}, "", ""},
      {"_ch1", {}, "", ""},
      {"dev1_ch1", {"dev1/ on 推流上线", "dev1/ch1 on 推流上线"}, "dev1", "ch1"},
      {"dev1_a_b", {"dev1/a_b on 推流上线"}, "dev1", "a_b"},
      {"dev1_", {"dev1/ on 推流上线"}, "dev1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report(c.name);
    EXPECT_EQ(Take(*ch), c.statuses);
    if (c.statuses.empty()) {
      auto r = Play(c.name);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "设备未推流");
    } else {
      EXPECT_TRUE(core->Living(c.device, c.channel));
      EXPECT_TRUE(Play(c.name));
    }
  }
}

TEST_F(PushBridge, OnlyTheFirstReportSendsOnlineStatuses) {
  Add("d");
  Report("d_1");
  EXPECT_EQ(Take(*ch), (std::vector<std::string>{"d/ on 推流上线", "d/1 on 推流上线"}));
  for (int i = 0; i < 3; ++i) Report("d_1");
  EXPECT_TRUE(Take(*ch).empty());
  // Adding the device again keeps its stream.
  Add("d");
  EXPECT_TRUE(core->Living("d", "1"));
}

TEST_F(PushBridge, SilentStreamIsRemovedOnlyAfterTwentySeconds) {
  Add("d");
  Report("d_1");
  Take(*ch);
  clock->Advance(20s);
  core->KeepAliveOnce();
  EXPECT_TRUE(core->Living("d", "1"));
  EXPECT_TRUE(Take(*ch).empty());
  clock->Advance(1ms);
  core->KeepAliveOnce();
  EXPECT_FALSE(core->Living("d", "1"));
  EXPECT_EQ(Take(*ch), (std::vector<std::string>{"d/ off 停流下线", "d/1 off 停流下线"}));
  auto r = Play("d_1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "设备未推流");
  // A later report brings it back.
  Report("d_1");
  EXPECT_EQ(Take(*ch), (std::vector<std::string>{"d/ on 推流上线", "d/1 on 推流上线"}));
}

TEST_F(PushBridge, ReportsKeepAStreamAlive) {
  Add("d");
  Report("d_1");
  for (int i = 0; i < 5; ++i) {
    clock->Advance(15s);
    Report("d_1");
    core->KeepAliveOnce();
  }
  EXPECT_TRUE(core->Living("d", "1"));
  EXPECT_EQ(Take(*ch).size(), 2u);
}

// The device stays online while any of its streams is pushed; only its channels come and go.
TEST_F(PushBridge, DeviceGoesOfflineWithItsLastStream) {
  Add("d");
  Report("d_1");
  clock->Advance(10s);
  Report("d_2");
  EXPECT_EQ(Take(*ch), (std::vector<std::string>{"d/ on 推流上线", "d/1 on 推流上线", "d/2 on 推流上线"}));

  clock->Advance(11s);  // d_1 silent for 21 s, d_2 for 11 s
  core->KeepAliveOnce();
  EXPECT_EQ(Take(*ch), (std::vector<std::string>{"d/1 off 停流下线"}));
  EXPECT_TRUE(core->Living("d", "2"));

  Report("d_1");  // back while d_2 still runs: the device was online all along
  EXPECT_EQ(Take(*ch), (std::vector<std::string>{"d/1 on 推流上线"}));

  clock->Advance(21s);
  core->KeepAliveOnce();
  auto last = Take(*ch);
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{"d/ off 停流下线", "d/1 off 停流下线", "d/2 off 停流下线"}));
}

TEST_F(PushBridge, StopPlayLeavesThePushedStream) {
  Add("d");
  Report("d_1");
  auto [kind, r] = loop.Run(core->StopPlay("d", "1"));
  EXPECT_EQ(kind, 0);
  EXPECT_TRUE(r);
  EXPECT_TRUE(core->Living("d", "1"));
  EXPECT_TRUE(Play("d_1"));
  EXPECT_TRUE(core->GetLiveingStreams().empty());
}

TEST_F(PushBridge, DeletedDeviceIsForgottenWithItsStreams) {
  Add("d");
  Add("e");
  Report("d_1");
  Report("e_1");
  Take(*ch);
  ASSERT_TRUE(loop.Run(core->DeleteDevice("d")));
  EXPECT_FALSE(core->Living("d", "1"));
  EXPECT_TRUE(core->Living("e", "1"));
  EXPECT_FALSE(Play("d_1"));
  Report("d_1");  // the camera still pushes: nothing comes back for it
  EXPECT_FALSE(core->Living("d", "1"));
  clock->Advance(21s);
  core->KeepAliveOnce();
  EXPECT_EQ(Take(*ch), (std::vector<std::string>{"e/ off 停流下线", "e/1 off 停流下线"}));
  EXPECT_TRUE(loop.Run(core->DeleteDevice("never-added")));
}

// After a restart the store may hold a device online whose push ended with the old process:
// no stream ever shows up again, so only the start-up hand-over can take it offline.
TEST_F(PushBridge, DeviceStoredOnlineGoesOfflineUnlessAStreamComesWithinTwentySeconds) {
  using Steps = std::vector<std::pair<std::string, std::vector<std::string>>>;  // step, statuses it sends
  struct Case {
    std::string name;
    bool storedOnline;
    Steps steps;  // "+Ns": clock forward and a pass; "report d_1"; "delete"; "add"
  };
  const std::vector<Case> cases = {
      {"nothing pushes",
       true,
       {{"+20s", {}}, {"+1ms", {"d/ off 停流下线"}}, {"+30s", {}}, {"report d_1", {"d/ on 推流上线", "d/1 on 推流上线"}}}},
      {"the encoder pushes again at once",
       true,
       {{"+5s", {}}, {"report d_1", {"d/ on 推流上线", "d/1 on 推流上线"}}, {"+10s", {}}, {"report d_1", {}},
        {"+15s", {}}}},
      {"stored offline", false, {{"+21s", {}}, {"+60s", {}}}},
      {"deleted meanwhile", true, {{"delete", {}}, {"+21s", {}}}},
      {"handed over again later keeps the first time", true, {{"+15s", {}}, {"add", {}}, {"+6s", {"d/ off 停流下线"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh bridge, as after a restart
    ASSERT_TRUE(loop.Run(core->AddNewDevice(media::PushInput("d", c.storedOnline))));
    for (const auto& [step, want] : c.steps) {
      SCOPED_TRACE(step);
      if (step.starts_with("+")) {
        const auto n = std::stoll(step.substr(1));
        clock->Advance(step.ends_with("ms") ? std::chrono::milliseconds(n) : std::chrono::milliseconds(n * 1000));
        core->KeepAliveOnce();
      } else if (step.starts_with("report ")) {
        Report(step.substr(7));
      } else if (step == "delete") {
        ASSERT_TRUE(loop.Run(core->DeleteDevice("d")));
      } else if (step == "add") {
        ASSERT_TRUE(loop.Run(core->AddNewDevice(media::PushInput("d", true))));
      }
      EXPECT_EQ(Take(*ch), want);
    }
  }
}

TEST(PushCore, StoredOnlineDeviceWhoseOfflineFindsNoRoomIsSentByTheNextPass) {
  Loop loop;
  auto clock = std::make_shared<conc::FakeClock>();
  auto ch = std::make_shared<StatusCh>(1);
  auto core = NewCore(ch, loop.io.get_executor(), Options{24h, 24h, clock});
  ASSERT_TRUE(loop.Run(core->AddNewDevice(media::PushInput("d", true))));
  ASSERT_TRUE(ch->TrySend(DeviceStatus{}));
  clock->Advance(21s);
  core->KeepAliveOnce();
  EXPECT_EQ(core->DroppedStatuses(), 1u);
  ASSERT_TRUE(ch->TryRecv());
  core->KeepAliveOnce();
  EXPECT_EQ(Take(*ch), (std::vector<std::string>{"d/ off 停流下线"}));
  core->KeepAliveOnce();
  EXPECT_TRUE(Take(*ch).empty());
}

struct OtherInput : media::Devicer {
  std::string GetType() const override { return "rtmp"; }  // the tag alone does not count
};

TEST_F(PushBridge, AddNewDeviceRefusesOtherRecords) {
  OtherInput other;
  EXPECT_FALSE(loop.Run(core->AddNewDevice(other)));
  media::PullInput pull("d", "rtsp://u:p@h/x", std::string(media::kEventAdd));
  EXPECT_FALSE(loop.Run(core->AddNewDevice(pull)));
  Report("d_1");
  EXPECT_FALSE(core->Living("d", "1"));
}

TEST(PushCore, FullQueueDropsInsteadOfWaitingAndTheNextReportOrPassSendsAgain) {
  Loop loop;
  auto clock = std::make_shared<conc::FakeClock>();
  auto ch = std::make_shared<StatusCh>(1);
  auto core = NewCore(ch, loop.io.get_executor(), Options{24h, 24h, clock});
  ASSERT_TRUE(loop.Run(core->AddNewDevice(media::PushInput("d"))));
  core->UpdateStreamKeepalive(Rep("d_1"));  // returns although the channel status finds no room
  EXPECT_EQ(core->DroppedStatuses(), 1u);
  EXPECT_FALSE(core->Living("d", "1"));  // not known until its status went out
  EXPECT_EQ(Text(*ch->TryRecv()), "d/ on 推流上线");
  // The next report of the stream finds room: both statuses again, in order.
  core->UpdateStreamKeepalive(Rep("d_1"));
  EXPECT_EQ(Text(*ch->TryRecv()), "d/ on 推流上线");
  EXPECT_FALSE(core->Living("d", "1"));
  // Room for both: the stream is known from now on.
  auto big = std::make_shared<StatusCh>(8);
  auto c2 = NewCore(big, loop.io.get_executor(), Options{24h, 24h, clock});
  ASSERT_TRUE(loop.Run(c2->AddNewDevice(media::PushInput("e"))));
  c2->UpdateStreamKeepalive(Rep("e_1"));
  ASSERT_TRUE(c2->Living("e", "1"));
  // A full queue while the stream goes silent.
  Take(*big);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(big->TrySend(DeviceStatus{}));
  clock->Advance(21s);
  c2->KeepAliveOnce();
  EXPECT_EQ(c2->StreamCount(), 1u);  // offline status not queued: kept for the next pass
  Take(*big);
  c2->KeepAliveOnce();
  EXPECT_EQ(c2->StreamCount(), 0u);
  EXPECT_EQ(Take(*big), (std::vector<std::string>{"e/ off 停流下线", "e/1 off 停流下线"}));
}

TEST(PushCore, KeepAliveLoopRunsPassesOnTheExecutor) {
  Loop loop;
  auto clock = std::make_shared<conc::FakeClock>();
  auto ch = std::make_shared<StatusCh>(8);
  auto core = NewCore(ch, loop.io.get_executor(), Options{1ms, 1ms, clock});
  ASSERT_TRUE(loop.Run(core->AddNewDevice(media::PushInput("d"))));
  core->UpdateStreamKeepalive(Rep("d_1"));
  clock->Advance(21s);
  while (core->StreamCount() != 0) std::this_thread::sleep_for(1ms);
  Take(*ch);
  // Closed: no pass removes anything any more.
  core->Close();
  std::this_thread::sleep_for(5ms);
  core->UpdateStreamKeepalive(Rep("d_1"));
  clock->Advance(21s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(core->StreamCount(), 1u);
}

// Reports, plays and passes from many coroutines at once: each device's and channel's
// statuses must alternate online/offline, starting online, and end matching what is live.
TEST(PushCore, ChurnKeepsStatusesConsistent) {
  Loop loop(3);
  auto clock = std::make_shared<conc::FakeClock>();
  auto ch = std::make_shared<StatusCh>(1 << 20);
  auto core = NewCore(ch, loop.io.get_executor(), Options{1ms, 1ms, clock});
  constexpr int kDevices = 4, kChannels = 3, kWorkers = 12, kRounds = 300;
  for (int d = 0; d < kDevices; ++d) ASSERT_TRUE(loop.Run(core->AddNewDevice(media::PushInput("d" + std::to_string(d)))));

  std::vector<std::future<void>> done;
  for (int w = 0; w < kWorkers; ++w) {
    done.push_back(asio::co_spawn(
        loop.io,
        [](std::shared_ptr<Core> core, std::shared_ptr<conc::FakeClock> clock, int w) -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            const std::string name = "d" + std::to_string((w + i) % kDevices) + "_" + std::to_string(i % kChannels);
            if (i % 7 == 0) clock->Advance(3s);
            if (i % 3 == 0) {
              media::PlayInput in;
              in.VAZStreamID = name;
              co_await core->Play(in, false);
            } else if (i % 5 == 0) {
              core->KeepAliveOnce();
            } else {
              core->UpdateStreamKeepalive(Rep(name));
            }
            co_await core->StopPlay("d0", "0");
          }
        }(core, clock, w),
        asio::use_future));
  }
  for (auto& f : done) f.get();
  core->Close();
  EXPECT_EQ(core->DroppedStatuses(), 0u);

  std::map<std::string, bool> state;
  while (auto s = ch->TryRecv()) {
    const std::string key = s->DeviceID + "/" + s->ChannelID;
    const bool was = state.contains(key) && state[key];
    ASSERT_NE(was, s->IsOnline) << key;
    state[key] = s->IsOnline;
  }
  for (int d = 0; d < kDevices; ++d) {
    const std::string dev = "d" + std::to_string(d);
    bool any = false;
    for (int c = 0; c < kChannels; ++c) {
      const bool live = core->Living(dev, std::to_string(c));
      EXPECT_EQ(state[dev + "/" + std::to_string(c)], live);
      any = any || live;
    }
    EXPECT_EQ(state[dev + "/"], any) << dev;
  }
}

}  // namespace
}  // namespace pushcms
