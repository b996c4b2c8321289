// Schedule evaluation and the plan handler's mirror, without a database.
#include <gtest/gtest.h>

#include <map>

#include "lib/recording/core/record/core.h"
#include "lib/recording/core/record/plan.h"
#include "lib/recording/core/record/plan_testing.h"

namespace record {
namespace {

// 120 is 5 * 24, so Monday 00h to Friday 23h are on, and the 48 hours of the weekend are off.
const std::string kWorkdays = std::string(120, '1') + std::string(48, '0');

// The fixed UTC+8 default keeps the results independent of the machine's zone. Days 14 to 20 run
// from Monday to Sunday.
orm::Time At(int day, int hour, int min, orm::Zone zone = orm::Zone::Fixed(8 * 3600)) {
  return orm::Time::Date(2026, 12, day, hour, min, 0, 0, zone);  // 2026-12-14 is a Monday
}

using plantest::CaptureLogs;
using plantest::Template;

TEST(ScheduleTest, HourOfTheWeekInTheInstantsZone) {
  // Only index 167 is on, so a week that started on Sunday or an index off by one would show up.
  std::string lastHour(kWeekHours, '0');
  lastHour.back() = '1';
  struct Case {
    const std::string* plans;
    orm::Time at;
    int hour;
    bool want;
  } cases[] = {
      {&kWorkdays, At(14, 0, 30), 0, true},      // Monday 00:30
      {&kWorkdays, At(18, 23, 59), 119, true},   // Friday 23:59
      {&kWorkdays, At(19, 0, 0), 120, false},    // Saturday 00:00
      {&kWorkdays, At(20, 23, 0), 167, false},   // Sunday 23:00
      {&lastHour, At(20, 23, 10), 167, true},    // Sunday 23:10
      {&lastHour, At(14, 0, 10), 0, false},      // Monday 00:10
  };
  for (const auto& tc : cases) {
    // Friday 23:59 gives 4 * 24 + 23 = 119, the last '1' of the workday schedule; Saturday 00:00
    // gives 120, the first '0'.
    EXPECT_EQ(WeekHour(tc.at), tc.hour) << tc.at.DateTime();
    EXPECT_EQ(IsRecording(*tc.plans, tc.at), tc.want) << tc.at.DateTime();
  }
  // One instant, two zones: Friday 23:30 in UTC+8 is Saturday 00:30 in UTC+9.
  orm::Time instant = At(18, 23, 30);
  // Built from the same Unix seconds, so only the zone differs; the week hour moves from 119 to
  // 120.
  orm::Time east = orm::Time::Unix(instant.Unix(), 0, orm::Zone::Fixed(9 * 3600));
  EXPECT_TRUE(IsRecording(kWorkdays, instant));
  EXPECT_FALSE(IsRecording(kWorkdays, east));
}

TEST(ScheduleTest, MalformedScheduleNeverRecordsAndIsLogged) {
  // Must exist before the calls below, since it captures only what is logged during its lifetime.
  CaptureLogs logs;
  // One character short and one too long, both all '1', so only the length check can make the
  // answer false.
  EXPECT_FALSE(IsRecording(std::string(167, '1'), At(14, 1, 0)));
  EXPECT_FALSE(IsRecording(std::string(169, '1'), At(14, 1, 0)));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // schedule text follows the prefix.
  EXPECT_EQ(lines[0].rfind("schedule length is not 7*24 schedule=", 0), 0u) << lines[0];
}

TEST(RecordPlanHandlerTest, AnswersFromTheMirror) {
  RecordPlanHandler h;
  h.UpdatePlan(Template(2, kWorkdays));
  // Every hour is on but the template is disabled, so a false answer can come only from the
  // Enabled flag.
  h.UpdatePlan(Template(5, std::string(kWeekHours, '1'), false));
  // Enabled but only 100 characters long, so here the length check decides.
  h.UpdatePlan(Template(6, std::string(100, '1')));
  h.UpdateChannels(Template(2, kWorkdays), {"a", "b"});
  // UpdateChannels uses only the template's id, so the empty schedule passed here does not replace
  // the one stored above.
  h.UpdateChannels(Template(5, ""), {"off"});
  h.UpdateChannels(Template(6, ""), {"short"});
  h.UpdateChannels(Template(7, ""), {"orphan"});  // bound to a template the mirror lacks
  // Monday 10h is index 10, an hour that is on in kWorkdays, so each false below has a cause other
  // than the hour.
  const orm::Time monday = At(14, 10, 0);
  struct Case {
    const char* channel;
    bool want;
  } cases[] = {{"a", true}, {"b", true}, {"off", false}, {"short", false}, {"orphan", false}, {"unbound", false}};
  for (const auto& tc : cases) EXPECT_EQ(h.IsRecordingAt(tc.channel, monday), tc.want) << tc.channel;

  // Rebinding moves a channel; deleting a template drops it and its channels at once.
  h.UpdateChannels(Template(5, ""), {"b"});
  EXPECT_FALSE(h.IsRecordingAt("b", monday));
  // "b" has just moved to template 5, so this removes only the binding of "a".
  h.DeletePlan(2);
  EXPECT_FALSE(h.IsRecordingAt("a", monday));
  EXPECT_EQ(h.PlanOf("a"), 0);
  EXPECT_EQ(h.PlanOf("b"), 5);
  // "never" has no binding; deleting it must be harmless.
  h.DeleteChannels({"b", "never"});
  EXPECT_EQ(h.PlanOf("b"), 0);
}

TEST(RecordPlanHandlerTest, NowComesFromTheClock) {
  // IsRecording converts the clock to the local zone, so the times are built in that zone and the
  // test holds on any machine. Saturday noon is index 5 * 24 + 12 = 132, which is off.
  auto now = At(19, 12, 0, orm::Zone::Local()).ToSys();  // Saturday noon, local
  // The lambda captures now by reference, so assigning to it later moves the handler's clock.
  RecordPlanHandler h([&] { return now; });
  h.UpdatePlan(Template(2, kWorkdays));
  h.UpdateChannels(Template(2, kWorkdays), {"a"});
  EXPECT_FALSE(h.IsRecording("a"));
  // Index 24 + 12 = 36, which is on.
  now = At(15, 12, 0, orm::Zone::Local()).ToSys();  // Tuesday noon
  EXPECT_TRUE(h.IsRecording("a"));
}

TEST(RecordPlanHandlerTest, LiveCheckVisitsEveryBoundChannelOnce) {
  RecordPlanHandler h;
  h.UpdatePlan(Template(2, kWorkdays));
  // The reverse of kWorkdays, so the two templates give opposite answers at any hour.
  h.UpdatePlan(Template(3, std::string(120, '0') + std::string(48, '1')));
  h.UpdateChannels(Template(2, ""), {"w1", "w2"});
  h.UpdateChannels(Template(3, ""), {"e1"});
  std::map<std::string, bool> seen;
  // Wednesday 9h is index 2 * 24 + 9 = 57. emplace reports false for a key already present, so a
  // second visit to a channel fails the test.
  h.CheckLive(At(16, 9, 0), [&](const std::string& ch, bool rec) { EXPECT_TRUE(seen.emplace(ch, rec).second) << ch; });
  // Comparing the whole map also catches a channel that was missed or should not have been
  // visited.
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"e1", false}, {"w1", true}, {"w2", true}}));

  RecordPlanHandler empty;
  int calls = 0;
  empty.CheckLive(At(16, 9, 0), [&](const std::string&, bool) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// A store whose reads can be made to fail; only what Reload reads is answered.
class FakeStore final : public Storer {
 public:
  std::vector<RecordPlan> plans;
  std::map<std::int64_t, std::vector<std::string>> bound;
  bool failList = false;
  // Matches none of the ids the test uses, so binding reads succeed until a test sets it.
  std::int64_t failBindingsOf = -1;
  int listSize = 0;

  orm::Result<std::int64_t> FindRecordTemplates(std::vector<RecordPlan>& out, const FindRecordTemplatesInput& in) override {
    // Kept so that the test can check the page size Reload asks for, even when the read then
    // fails.
    listSize = in.pager.Limit();
    // Fails before out is written, as a read that delivered nothing.
    if (failList) return orm::Fail(orm::Errc::kDatabase, "list failed");
    out = plans;
    return static_cast<std::int64_t>(plans.size());
  }
  orm::Status FindPlanWithChannelsByPlanID(std::vector<std::string>& out, std::int64_t id) override {
    if (id == failBindingsOf) return orm::Fail(orm::Errc::kDatabase, "bindings failed");
    // operator[] yields an empty list for a template without bindings.
    out = bound[id];
    return {};
  }
  // The overrides from here on return fixed results; Reload calls none of them.
  orm::Result<bool> FirstOrCreate(RecordPlan&) override { return false; }

  orm::Result<std::int64_t> CountPlanWithChannel(const std::string&) override { return 0; }
  orm::Result<std::int64_t> CountPlanWithChannels(std::int64_t, const std::string&) override { return 0; }
  orm::Status CreateChannelRecord(RecordPlan2&) override { return {}; }
  orm::Status DelRecordWithChannels(const std::vector<std::string>&) override { return {}; }
  orm::Status DeleteChannelRecord(RecordPlan2&, const std::string&) override { return {}; }
  orm::Status DeleteRecordTemplates(RecordPlan&, std::int64_t) override { return {}; }
  orm::Status EditRecordPlan(RecordPlan2&) override { return {}; }
  orm::Status EditRecordPlans(std::vector<RecordPlan2>&) override { return {}; }
  orm::Status EditRecordTemplates(RecordPlan&) override { return {}; }
  orm::Status EditRecordWithChannels(std::int64_t, const std::vector<std::string>&) override { return {}; }
  orm::Status FindRecordChannel(std::vector<FindRecordChannelOutput>&, const std::string&,
                                const std::vector<std::string>&) override {
    return {};
  }
  orm::Result<std::int64_t> FindRecordWithChannelsByPlanID(std::vector<RecordPlanWithChannelOutput>&,
                                                           std::int64_t) override {
    return 0;
  }
  orm::Status FirstOrCreateRecordTemplates(RecordPlan&) override { return {}; }
  orm::Status GetRecordTemplatesByID(RecordPlan&, std::int64_t) override { return {}; }
  orm::Status UpdateNotifiedAtForRecordPlan(const std::string&, const orm::Time&) override { return {}; }
  orm::Status UpdateRecordPlanEnabledByID(const std::string&, bool) override { return {}; }
};

TEST(RecordPlanHandlerTest, ReloadKeepsWhatItHasWhenReadsFail) {
  CaptureLogs logs;
  FakeStore store;
  // Highest id first, the order in which the database store lists templates.
  store.plans = {Template(3, std::string(kWeekHours, '1')), Template(2, kWorkdays)};
  store.bound = {{3, {"x"}}, {2, {"y"}}};
  RecordPlanHandler h;
  h.Reload(store);
  EXPECT_EQ(store.listSize, kReloadTemplates);
  EXPECT_EQ(h.PlanOf("x"), 3);
  EXPECT_EQ(h.PlanOf("y"), 2);

  // Gone from the store, still in the mirror; a failed read changes nothing.
  store.plans.clear();
  store.failList = true;
  h.Reload(store);
  // Template 3 has every hour on, so true here proves that both its schedule and the binding
  // survived.
  EXPECT_TRUE(h.IsRecordingAt("x", At(14, 1, 0)));
  store.failList = false;
  store.plans = {Template(3, std::string(kWeekHours, '1')), Template(2, kWorkdays)};
  store.bound = {{3, {"y"}}, {2, {"z"}}};
  // The store now binds "y" to 3, but that read fails. Template 3 comes first in the list, so this
  // also checks that Reload goes on to template 2.
  store.failBindingsOf = 3;
  h.Reload(store);
  EXPECT_EQ(h.PlanOf("y"), 2);  // template 3's bindings could not be read; template 2's could
  EXPECT_EQ(h.PlanOf("z"), 2);
  auto lines = logs.lines();
  // One line for each reload with a failure; the first reload logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "RecordPlanHandler reload err=list failed");
  EXPECT_EQ(lines[1], "FindPlanWithChannelsByPlanID err=bindings failed");
}

}  // namespace
}  // namespace record
