// The alarm core over the real store: the workers' storing, ids and snapshots with the
// per-channel throttle on a test clock, plan matching, the public intake, the plan operations
// and a burst larger than the intake.
#include "lib/plugin/core/alarm/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "lib/pkg/logger/capture.h"
#include "lib/plugin/core/alarm/store/alarmdb/db.h"
#include "tests/support/orm_fixture.h"

namespace alarmcore {
namespace {

using namespace std::chrono_literals;

class AlarmCoreTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<alarmdb::DB>(db());
    ASSERT_TRUE(store_->AutoMerge(true));
    Options o;
    o.workers = 1;  // one at a time: Handle's fence
    o.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_.load())); };
    core_ = NewCore(store_, slog::Logger(capture_), nullptr,
                    [this](const Alarm& a) -> std::expected<std::string, std::string> {
                      std::lock_guard lk(mu_);
                      shots_.push_back(a.ChannelID);
                      if (failShot_) return std::unexpected(std::string("no key frame"));
                      return "alarm/snaps/" + a.model.id + ".jpg.kf";
                    },
                    o);
  }
  void TearDown() override {
    if (core_) EXPECT_TRUE(core_.Close(30s));
    OrmTest::TearDown();
  }

  // Sends the alarm and a fence after it: with one worker the fence is stored only once the
  // alarm went through every step. The alarm as stored.
  Alarm Handle(Alarm a) {
    a.model.id = "a" + std::to_string(++seq_);
    const std::string id = a.model.id, fence = "fence" + std::to_string(seq_);
    EXPECT_TRUE(core_.GetAlarmch()->Send(std::make_shared<Alarm>(a)));
    Alarm f = Of("fence", "f");
    f.model.id = fence;
    EXPECT_TRUE(core_.GetAlarmch()->Send(std::make_shared<Alarm>(f)));
    for (int i = 0; i < 3000 && Stored(fence).empty(); ++i) std::this_thread::sleep_for(10ms);
    auto out = Stored(id);
    EXPECT_EQ(out.size(), 1u) << id;
    return out.empty() ? Alarm{} : out[0];
  }
  std::vector<Alarm> Stored(const std::string& id) {
    std::vector<Alarm> out;
    EXPECT_TRUE(store_->Find(out, {orm::Where("id = ?", id)}));
    return out;
  }
  std::vector<std::string> Shots() {
    std::lock_guard lk(mu_);
    return shots_;
  }
  std::string PlanWith(AddAlarmPlanInput in, std::vector<std::string> channels) {
    auto p = core_.AddAlarmPlan(in);
    EXPECT_TRUE(p);
    EXPECT_TRUE(core_.SetPlanChannel({p->model.id, std::move(channels)}));
    return p->model.id;
  }
  static Alarm Of(std::string device, std::string channel, int64_t method = 5, std::string type = "5-2") {
    Alarm a;
    a.DeviceID = std::move(device);
    a.ChannelID = std::move(channel);
    a.Priority = 1;
    a.Method = method;
    a.Type = std::move(type);
    return a;
  }

  std::shared_ptr<alarmdb::DB> store_;
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  Core core_;
  std::atomic<int64_t> clock_{1000};
  std::mutex mu_;
  std::vector<std::string> shots_;
  std::atomic<bool> failShot_{false};
  int seq_ = 0;
};
OMB_BOTH_ENGINES(AlarmCoreTest);

TEST(CheackAlarm, ListsCountByMethod) {
  auto plan = [](std::string pri, std::string method, std::string type, std::string event) {
    AlarmPlan p;
    p.Priority = std::move(pri);
    p.Method = std::move(method);
    p.Type = std::move(type);
    p.EventType = std::move(event);
    return p;
  };
  auto alarm = [](int64_t pri, int64_t method, std::string type, int64_t event = 0) {
    Alarm a;
    a.Priority = pri;
    a.Method = method;
    a.Type = std::move(type);
    a.EventType = event;
    return a;
  };
  struct Case {
    const char* name;
    AlarmPlan p;
    Alarm a;
    bool want;
  } cases[] = {
      {"empty lists match all", plan("", "", "", ""), alarm(4, 5, "5-6", 2), true},
      {"priority listed", plan("1,3", "", "", ""), alarm(3, 2, "2-1"), true},
      {"priority not listed", plan("1,3", "", "", ""), alarm(2, 2, "2-1"), false},
      {"leading space is another text", plan(" 2", "", "", ""), alarm(2, 2, "2-1"), false},
      {"empty element matches only empty", plan(",,", "", "", ""), alarm(2, 2, "2-1"), false},
      {"method not listed", plan("", "5", "", ""), alarm(1, 2, "2-1"), false},
      {"device type listed", plan("", "", "2-1,2-3", ""), alarm(1, 2, "2-3"), true},
      {"device type not listed", plan("", "", "2-1", ""), alarm(1, 2, "2-4"), false},
      {"2-0 matches any type list", plan("", "", "5-1", ""), alarm(1, 2, "2-0"), true},
      {"2-0 still needs the method", plan("", "5", "", ""), alarm(1, 2, "2-0"), false},
      {"intrusion, event not listed", plan("", "", "5-6", "1"), alarm(1, 5, "5-6", 2), false},
      {"intrusion, event listed", plan("", "", "5-6", "1,2"), alarm(1, 5, "5-6", 2), true},
      {"motion ignores the event list", plan("", "", "5-2", "1"), alarm(1, 5, "5-2", 2), true},
      {"fault type not listed", plan("", "", "6-2", ""), alarm(1, 6, "6-1"), false},
      {"phone alarm ignores types", plan("", "", "5-1", "9"), alarm(1, 1, "1-0"), true},
      {"gps alarm ignores types", plan("", "4", "2-1", ""), alarm(1, 4, "4-0"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheackAlarm(c.p, c.a), c.want) << c.name;
}

TEST_P(AlarmCoreTest, WorkersStoreAndDropAlarmsWithoutDevice) {
  Alarm noDevice = Of("", "ch");
  ASSERT_TRUE(core_.GetAlarmch()->Send(std::make_shared<Alarm>(noDevice)));
  Alarm bare = Of("34020000001320000001", "34020000001340000001");
  ASSERT_TRUE(core_.GetAlarmch()->Send(std::make_shared<Alarm>(bare)));
  std::vector<Alarm> out;
  for (int i = 0; i < 3000 && out.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(store_->Find(out, {orm::Where("1=1")}));
  }
  ASSERT_EQ(out.size(), 1u);
  // device id, Unix milliseconds, four letters or digits
  EXPECT_TRUE(std::regex_match(out[0].model.id, std::regex("34020000001320000001[0-9]{13}[A-Za-z0-9]{4}")))
      << out[0].model.id;
  EXPECT_EQ(out[0].ChannelID, "34020000001340000001");
  EXPECT_FALSE(out[0].model.created_at.IsZero());
  std::lock_guard lk(capture_->mu);
  EXPECT_NE(std::find(capture_->lines.begin(), capture_->lines.end(), "设备编码不能为空"), capture_->lines.end());
}

TEST_P(AlarmCoreTest, OneSnapshotPerChannelAndInterval) {
  PlanWith({.SnapInterval = 30, .Enable = true}, {"dev_ch1"});
  auto first = Handle(Of("dev", "ch1"));
  EXPECT_EQ(first.SnapPath, "alarm/snaps/" + first.model.id + ".jpg.kf");
  EXPECT_EQ(first.ChannelID, "ch1");  // stored as reported
  clock_ += 5;
  EXPECT_EQ(Handle(Of("dev", "ch1")).SnapPath, "");
  clock_ += 26;
  EXPECT_NE(Handle(Of("dev", "ch1")).SnapPath, "");
  clock_ += 1;
  core_.ClearThrottle();  // the two-hourly clear: the next one snapshots at once
  EXPECT_NE(Handle(Of("dev", "ch1")).SnapPath, "");
  EXPECT_EQ(Handle(Of("dev", "other")).SnapPath, "");  // not bound
  EXPECT_EQ(Shots(), (std::vector<std::string>{"dev_ch1", "dev_ch1", "dev_ch1"}));
}

TEST_P(AlarmCoreTest, ShortestIntervalOfTheMatchingPlansCounts) {
  PlanWith({.SnapInterval = 60, .Enable = true}, {"dev_ch"});
  PlanWith({.SnapInterval = 10, .Enable = true}, {"dev_ch"});
  PlanWith({.SnapInterval = 0, .Enable = false}, {"dev_ch"});  // disabled: never
  EXPECT_NE(Handle(Of("dev", "ch")).SnapPath, "");
  clock_ += 5;
  EXPECT_EQ(Handle(Of("dev", "ch")).SnapPath, "");
  clock_ += 6;
  EXPECT_NE(Handle(Of("dev", "ch")).SnapPath, "");
  EXPECT_EQ(Shots().size(), 2u);
}

TEST_P(AlarmCoreTest, IntervalZeroSnapshotsEveryMatchAndAFailureStillCounts) {
  PlanWith({.SnapInterval = 0, .Type = "5-2", .Enable = true}, {"dev_ch"});
  EXPECT_NE(Handle(Of("dev", "ch")).SnapPath, "");
  clock_ += 1;  // any time at all since the last one
  EXPECT_EQ(Handle(Of("dev", "ch", 5, "5-3")).SnapPath, "");  // not matched
  EXPECT_NE(Handle(Of("dev", "ch")).SnapPath, "");
  EXPECT_EQ(Shots().size(), 2u);
  clock_ += 1;
  failShot_ = true;
  EXPECT_EQ(Handle(Of("dev", "ch")).SnapPath, "");
  EXPECT_EQ(Shots().size(), 3u);

  std::string other = PlanWith({.SnapInterval = 30, .Enable = true}, {"dev_x"});
  (void)other;
  EXPECT_EQ(Handle(Of("dev", "x")).SnapPath, "");  // failed, and the attempt counts
  failShot_ = false;
  clock_ += 10;
  EXPECT_EQ(Handle(Of("dev", "x")).SnapPath, "");
}

TEST_P(AlarmCoreTest, ABurstLargerThanTheIntakeIsStoredWhole) {
  PlanWith({.SnapInterval = 3600, .Enable = true}, {"burst_ch"});
  std::atomic<int> shots{0};
  Core five = NewCore(store_, slog::Logger(), nullptr, [&](const Alarm&) -> std::expected<std::string, std::string> {
    ++shots;
    return std::string("alarm/x");
  });
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; ++i) {
    Alarm a = Of("burst", "ch");
    a.model.id = "b" + std::to_string(i);
    ASSERT_TRUE(five.GetAlarmch()->Send(std::make_shared<Alarm>(a)));  // waits while 200 are queued
  }
  ASSERT_TRUE(five.Close(60s));  // the workers store what the intake still holds, then end
  std::vector<Alarm> out;
  auto n = store_->FindAlarms(out, {.DeviceID = "burst"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kBurst);
  EXPECT_EQ(shots.load(), 1);  // one key frame for the whole burst
}

TEST_P(AlarmCoreTest, PublicIntakeStoresOnlyWhatItVouchesFor) {
  auto bad = core_.AddAlarm({});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Reason(), "ErrBadRequest");
  EXPECT_EQ(bad.error().Message(), "设备编码不能为空");

  ModelInput in;
  in.SN = "sn1";
  in.ID = "-42";
  in.ChannelID = "c";
  in.Method = 5;
  in.Type = 6;
  in.Priority = 2;
  in.SnapPaths = "/etc/passwd,../x";
  in.VideoPath = "/var/v.mp4";
  in.LogPath = "file:///l";
  auto a = core_.AddAlarm(in);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->model.id, "sn1-42");
  EXPECT_EQ(a->Type, "5-6");
  std::vector<Alarm> out;
  ASSERT_TRUE(store_->Find(out, {orm::Where("id = ?", std::string("sn1-42"))}));
  ASSERT_EQ(out.size(), 1u);
  // The sender's paths are kept as sent, never opened; only our own key frame is snap_path.
  EXPECT_EQ(std::vector<std::string>(out[0].Snapshots_), (std::vector<std::string>{"/etc/passwd", "../x"}));
  EXPECT_EQ(out[0].VideoPath, "/var/v.mp4");
  EXPECT_EQ(out[0].LogPath, "file:///l");
  EXPECT_EQ(out[0].SnapPath, "");
  EXPECT_EQ(std::vector<std::string>(a->Snapshots_), (std::vector<std::string>{"/etc/passwd", "../x"}));
  EXPECT_TRUE(Shots().empty());  // no plan is consulted

  in.ID.clear();
  auto gen = core_.AddAlarm(in);
  ASSERT_TRUE(gen);
  EXPECT_TRUE(std::regex_match(gen->model.id, std::regex("sn1[0-9]{13}[A-Za-z0-9]{4}"))) << gen->model.id;
  EXPECT_FALSE(core_.AddAlarm({.ID = "-42", .SN = "sn1"}));  // the same id again
}

TEST_P(AlarmCoreTest, PlansAreStoredAsSentAndEditedWhole) {
  auto off = core_.AddAlarmPlan({.Name = "off", .Enable = false});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(off->model.id.size(), 10u);
  auto empty = core_.AddAlarmPlan({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
  EXPECT_TRUE(empty->Enabled);  // in force unless the input says otherwise

  auto on = core_.EditAlarmPlan({.ID = off->model.id, .Name = "on", .SnapInterval = 5, .Enabled = true});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->Enabled);
  EXPECT_TRUE(on->model.created_at == off->model.created_at);
  auto dropped = core_.EditAlarmPlan({.ID = off->model.id, .Name = "again"});  // no "enabled": false
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->Enabled);
  EXPECT_EQ(dropped->SnapInterval, 0);
  auto missing = core_.EditAlarmPlan({.ID = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Reason(), "ErrStore");

  auto list = core_.FindAlarmPlan({});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->second, 2);
  EXPECT_EQ(list->first.front().model.id, empty->model.id);  // newest first
}

TEST_P(AlarmCoreTest, BindingsReplaceDeleteAndRefuse) {
  auto p = core_.AddAlarmPlan({.Enable = true});
  ASSERT_TRUE(p);
  const std::string id = p->model.id;
  ASSERT_TRUE(core_.SetPlanChannel({id, {"a", "b"}}));
  ASSERT_TRUE(core_.SetPlanChannel({id, {"c"}}));
  auto bound = core_.GetPlanChannel(id);
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ((*bound)[0].ChannelID, "c");

  auto empty = core_.SetPlanChannel({id, {}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Details(), std::vector<std::string>{"channelIDs is empty"});
  EXPECT_EQ(core_.GetPlanChannel(id)->size(), 1u);
  auto unknown = core_.SetPlanChannel({"nope", {"a"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "报警预案不存在");
  EXPECT_TRUE(core_.GetPlanChannel("nope")->empty());

  auto deleted = core_.DeleteAlarmPlan(id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->model.id, id);
  EXPECT_TRUE(core_.GetPlanChannel(id)->empty());
  auto again = core_.DeleteAlarmPlan(id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->model.id.empty());
  EXPECT_FALSE(again->Enabled);
}

TEST_P(AlarmCoreTest, InfoCountsTheWholeWindowAndCutsTheRanking) {
  for (int d = 0; d < 7; ++d)
    for (int i = 0; i <= d; ++i) ASSERT_TRUE(core_.AddAlarm({.SN = "dev" + std::to_string(d), .Priority = 1}));
  auto info = core_.FindAlarmInfo({.Priority = 9, .Type = 3});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Total, 28);
  ASSERT_EQ(info->DeviceTop.size(), 5u);
  EXPECT_EQ(info->DeviceTop[0].DeviceID, "dev6");
  EXPECT_EQ(info->DeviceTop[0].Count, 7);
  EXPECT_EQ(core_.FindAlarmInfo({.Top = 2})->DeviceTop.size(), 2u);
  const int64_t now = orm::Now().Unix();
  EXPECT_EQ(core_.FindAlarmInfo({.StartAt = now + 100})->Total, 0);
}

}  // namespace
}  // namespace alarmcore
