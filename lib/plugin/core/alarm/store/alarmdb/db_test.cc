// The alarm store on both engines: defaults and the text array, the list's filters, window
// and paging, the device ranking, plans read back, locked updates, bindings replaced in one
// transaction, the migration flag and the purge.
#include "lib/plugin/core/alarm/store/alarmdb/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lib/pkg/orm/time.h"
#include "tests/support/orm_fixture.h"

namespace alarmdb {
namespace {

using alarmcore::Alarm;
using alarmcore::AlarmPlan;
using alarmcore::PlanChannel;

class AlarmStoreTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<DB>(db());
    ASSERT_TRUE(store_->AutoMerge(true));
    ASSERT_TRUE(store_->AutoMerge(true));  // idempotent
  }

  // An alarm stored and then dated at the Unix second `at` (the insert stamps now).
  Alarm Put(const std::string& id, const std::string& device, int64_t at, int64_t priority = 1, int64_t method = 2,
            const std::string& type = "2-1") {
    Alarm a;
    a.model.id = id;
    a.DeviceID = device;
    a.ChannelID = "ch";
    a.Priority = priority;
    a.Method = method;
    a.Type = type;
    EXPECT_TRUE(store_->AddAlarm(a));
    EXPECT_TRUE(orm::Raw(db(), "UPDATE alarms SET created_at = ? WHERE id = ?", orm::Time::Unix(at, 500000000), id));
    return a;
  }

  std::vector<std::string> Ids(const alarmcore::FindInput& in, int64_t* total = nullptr) {
    std::vector<Alarm> out;
    auto n = store_->FindAlarms(out, in);
    EXPECT_TRUE(n) << n.error().message();
    if (total) *total = n.value_or(-1);
    std::vector<std::string> ids;
    for (const auto& a : out) ids.push_back(a.model.id);
    return ids;
  }

  std::unique_ptr<DB> store_;
};
OMB_BOTH_ENGINES(AlarmStoreTest);

constexpr int64_t kT0 = 1700000000;

TEST_P(AlarmStoreTest, ColumnDefaultsAndPicturePathsReadBack) {
  Alarm bare;
  bare.model.id = "bare";
  bare.DeviceID = "d1";
  ASSERT_TRUE(store_->AddAlarm(bare));
  Alarm with;
  with.model.id = "with";
  with.DeviceID = "d1";
  with.Snapshots_ = {"a.jpg", "b \"q\".jpg", ""};
  ASSERT_TRUE(store_->AddAlarm(with));

  std::vector<Alarm> out;
  ASSERT_TRUE(store_->Find(out, {orm::Where("id IN (?)", std::vector<std::string>{"bare", "with"}), orm::Order("id")}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].Snapshots_.empty());
  EXPECT_EQ(out[0].Type, "0");  // the column's default
  EXPECT_FALSE(out[0].model.created_at.IsZero());
  EXPECT_EQ(jsonx::Marshal(out[0].Snapshots_), "[]");
  EXPECT_EQ(out[1].Snapshots_, (alarmcore::Snapshots{"a.jpg", "b \"q\".jpg", ""}));
}

TEST_P(AlarmStoreTest, ListFiltersAndCountsBeforeItReads) {
  Put("a1", "d1", kT0, 1, 2, "2-1");
  Put("a2", "d1", kT0 + 10, 2, 5, "5-6");
  Put("a3", "d2", kT0 + 20, 2, 5, "5-16");
  struct Case {
    const char* name;
    alarmcore::FindInput in;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing set", {}, {"a3", "a2", "a1"}},
      {"priority", {.Priority = 2}, {"a3", "a2"}},
      {"method", {.Method = 2}, {"a1"}},
      {"device", {.DeviceID = "d2"}, {"a3"}},
      {"window holds both limits", {.StartAt = kT0, .EndAt = kT0 + 10}, {"a2", "a1"}},
      {"start only", {.StartAt = kT0 + 11}, {"a3"}},
      {"type behind the hyphen", {.Type = 6}, {"a2"}},
      {"no match", {.DeviceID = "none"}, {}},
      {"far bounds", {.StartAt = 1, .EndAt = INT64_MAX}, {"a3", "a2", "a1"}},
  };
  for (const auto& c : cases) {
    int64_t total = -1;
    EXPECT_EQ(Ids(c.in, &total), c.want) << c.name;
    EXPECT_EQ(total, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_P(AlarmStoreTest, PagesFollowTheLimitAndNeverOverlap) {
  for (int i = 0; i < 25; ++i) Put("p" + std::string(i < 10 ? "0" : "") + std::to_string(i), "d", kT0 + i);
  auto page = [&](int p, int size) {
    alarmcore::FindInput in;
    in.pager.Page = p;
    in.pager.Size = size;
    return Ids(in);
  };
  EXPECT_EQ(page(0, 0), page(1, 0));  // page 0 is the first
  EXPECT_EQ(page(-3, 1).size(), 10u);  // a size below 2 gives 10 rows
  std::set<std::string> seen;
  for (int p = 1; p <= 3; ++p)
    for (const auto& id : page(p, 1)) EXPECT_TRUE(seen.insert(id).second) << "page " << p << " repeats " << id;
  EXPECT_EQ(seen.size(), 25u);
  EXPECT_EQ(page(1, 20000).size(), 25u);
  EXPECT_EQ(page(1, 2).front(), "p24");  // newest first
}

TEST_P(AlarmStoreTest, DeviceRankingCountsInTheWindow) {
  for (int i = 0; i < 3; ++i) Put("x" + std::to_string(i), "busy", kT0 + i);
  for (int i = 0; i < 2; ++i) Put("y" + std::to_string(i), "mid", kT0 + i);
  Put("z", "quiet", kT0 + 100);
  std::vector<alarmcore::AlarmInfoByDeviceID> out;
  ASSERT_TRUE(store_->FindAlarmInfoByDeviceID(out, {.Top = 2}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].DeviceID, "busy");
  EXPECT_EQ(out[0].Count, 3);
  EXPECT_EQ(out[1].DeviceID, "mid");
  ASSERT_TRUE(store_->FindAlarmInfoByDeviceID(out, {.Top = 5, .StartAt = kT0 + 50}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].DeviceID, "quiet");
  ASSERT_TRUE(store_->FindAlarmInfoByDeviceID(out, {.DeviceID = {"mid", "quiet"}, .Top = 5}));
  EXPECT_EQ(out.size(), 2u);
}

TEST_P(AlarmStoreTest, PlansReadBackWhatTheDatabaseStored) {
  AlarmPlan p;
  p.model.id = "plan1";
  p.Name = "gate";
  p.Enabled = false;
  ASSERT_TRUE(store_->AddAlarmPlan(p));
  EXPECT_FALSE(p.Enabled);  // what was sent, not the column default
  EXPECT_FALSE(p.model.created_at.IsZero());
  EXPECT_EQ(p.Type, "");

  AlarmPlan none;
  ASSERT_TRUE(store_->DelAlarmPlan(none, "missing"));
  EXPECT_TRUE(none.model.id.empty());

  bool called = false;
  AlarmPlan rec;
  auto st = store_->UpdateAlarmPlanWithLock(rec, "missing", [&](AlarmPlan&) { called = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), orm::ErrRecordNotFound);
  EXPECT_FALSE(called);

  ASSERT_TRUE(store_->UpdateAlarmPlanWithLock(rec, "plan1", [](AlarmPlan& a) { a.SnapInterval = 30; }));
  EXPECT_EQ(rec.Name, "gate");  // the stored row came in before the change
  std::vector<AlarmPlan> found;
  ASSERT_TRUE(store_->FindAlarmPlanByIDs(found, {"plan1", "other"}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].SnapInterval, 30);
  ASSERT_TRUE(store_->FindAlarmPlanByIDs(found, {}));
  EXPECT_TRUE(found.empty());

  AlarmPlan deleted;
  ASSERT_TRUE(store_->DelAlarmPlan(deleted, "plan1"));
  EXPECT_EQ(deleted.Name, "gate");
}

TEST_P(AlarmStoreTest, RebindingIsOneTransaction) {
  std::vector<PlanChannel> first{{"p1", "dev_a", ""}, {"p1", "dev_b", ""}, {"p2", "dev_a", ""}};
  ASSERT_TRUE(store_->AddPlanChannel(first));
  std::vector<PlanChannel> next{{"p1", "dev_c", ""}, {"p1", "dev_c", ""}};
  ASSERT_TRUE(store_->ReplacePlanChannel("p1", next));
  std::vector<PlanChannel> bound;
  ASSERT_TRUE(store_->FindPlanChannelByPlanID(bound, "p1"));
  EXPECT_EQ(bound.size(), 2u);  // the same channel twice
  for (const auto& b : bound) EXPECT_EQ(b.ChannelID, "dev_c");
  auto plans = store_->GetAlarmPlansByChID("dev_a");
  ASSERT_TRUE(plans);
  EXPECT_EQ(*plans, std::vector<std::string>{"p2"});

  // An insert that fails leaves the old bindings in place.
  if (postgres())
    ASSERT_TRUE(orm::Raw(db(), "ALTER TABLE alarm_plan_channels ADD CONSTRAINT no_boom CHECK (channel_id <> 'boom')"));
  else
    ASSERT_TRUE(orm::Raw(db(), "CREATE TRIGGER no_boom BEFORE INSERT ON alarm_plan_channels WHEN NEW.channel_id = 'boom' "
                               "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  std::vector<PlanChannel> bad{{"p1", "ok", ""}, {"p1", "boom", ""}};
  EXPECT_FALSE(store_->ReplacePlanChannel("p1", bad));
  ASSERT_TRUE(store_->FindPlanChannelByPlanID(bound, "p1"));
  EXPECT_EQ(bound.size(), 2u);
}

TEST_P(AlarmStoreTest, LockedAlarmUpdateChangesOnlyThePath) {
  Put("a1", "d1", kT0);
  Alarm rec;
  rec.ChannelID = "d1_ch";  // what a worker holds in memory
  ASSERT_TRUE(store_->UpdateAlarmWithLock(rec, "a1", [](Alarm& a) { a.SnapPath = "alarm/snaps/x.jpg.kf"; }));
  std::vector<Alarm> out;
  ASSERT_TRUE(store_->Find(out, {orm::Where("id = ?", std::string("a1"))}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ChannelID, "ch");
  EXPECT_EQ(out[0].SnapPath, "alarm/snaps/x.jpg.kf");
  Alarm missing;
  EXPECT_EQ(store_->UpdateAlarmWithLock(missing, "nope", [](Alarm&) {}).error(), orm::ErrRecordNotFound);
}

TEST_P(AlarmStoreTest, CleanAlarmDeletesOnlyOldAlarms) {
  const int64_t now = orm::Now().Unix();
  Put("old", "d", now - 7200);
  Put("new", "d", now - 60);
  ASSERT_TRUE(store_->CleanAlarm(std::chrono::hours(1)));
  EXPECT_EQ(Ids({}), std::vector<std::string>{"new"});
}

TEST_P(AlarmStoreTest, NoMigrationNoTables) {
  ASSERT_TRUE(orm::Raw(db(), "DROP TABLE alarms"));
  DB other(db());
  ASSERT_TRUE(other.AutoMerge(false));
  auto has = orm::HasTable(db(), "alarms");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

}  // namespace
}  // namespace alarmdb
