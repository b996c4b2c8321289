#include "vidadedav/pkg/httpapi/statsview/viewer/viewer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/pkg/web/jsonx.h"

namespace {

using namespace std::chrono;

TEST(Viewer, FixedPrecision) {
  struct Case {
    double v;
    int prec;
    double want;
  } cases[] = {{1.23456, 2, 1.23}, {1.235001, 2, 1.24}, {0.1234567, 6, 0.123457}, {5.5, 3, 0}, {5.5, 0, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(viewer::FixedPrecision(c.v, c.prec), c.want) << c.v << " " << c.prec;
  EXPECT_DOUBLE_EQ(viewer::ToMiB(3 * 1048576 + 524288), 3.5);
}

TEST(Viewer, SnapshotRefreshedOnlyWhilePolled) {
  system_clock::time_point now{seconds(1'000'000)};
  viewer::StatsMgr mgr({.Interval = milliseconds(2000), .Now = [&] { return now; }, .StartPolling = false});
  viewer::StoreSnapshot({{}, "old"});
  EXPECT_FALSE(mgr.PollOnce());  // nobody polled yet
  EXPECT_EQ(viewer::CurrentSnapshot().Time, "old");

  mgr.Tick();  // watched until now + 4 s
  now += seconds(3);
  EXPECT_TRUE(mgr.PollOnce());
  auto s = viewer::CurrentSnapshot();
  EXPECT_EQ(s.Time, viewer::TimeText(now));
  EXPECT_GT(s.Stats.StackSys, 0u);  // the heap figures read 0 under the address sanitizer

  viewer::StoreSnapshot({{}, "stale"});
  now += seconds(2);  // 5 s after the last poll
  EXPECT_FALSE(mgr.PollOnce());
  EXPECT_EQ(viewer::CurrentSnapshot().Time, "stale");
}

TEST(Viewer, SixChartsInOrderWithTheirSeries) {
  auto views = viewer::NewViewers();
  std::vector<std::string> names;
  for (auto& v : views) names.push_back(v->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"thread", "heap", "stack", "gcnum", "gcsize", "gccpufraction"}));
  EXPECT_EQ(views[1]->View().Series, (std::vector<std::string>{"Alloc", "Inuse", "Sys", "Idle"}));
  EXPECT_EQ(views[2]->View().Series, (std::vector<std::string>{"Sys", "Inuse", "MSpan Sys", "MSpan Inuse"}));
  EXPECT_EQ(views[5]->View().YAxisLabel, "{value} %");
  EXPECT_EQ(views[5]->View().YAxisLabelRotate, 35);
  EXPECT_EQ(views[1]->View().YAxisLabel, "{value} MB");
  for (auto& v : views) {
    EXPECT_NE(v->View().JSFunction.find("/debug/statsview/view/" + v->Name()), std::string::npos);
    EXPECT_NE(v->View().JSFunction.find("2000"), std::string::npos);
  }
  // Every sample carries one value per series.
  viewer::StoreSnapshot({viewer::ReadMemStats(), "12:00:00"});
  for (size_t i = 0; i + 1 < views.size(); ++i) {
    auto m = views[i]->Sample();
    EXPECT_EQ(m.Values.size(), views[i]->View().Series.size()) << views[i]->Name();
    EXPECT_EQ(m.Time.size(), 8u);
  }
  auto t = views[0]->Sample();
  EXPECT_GE(t.Values[0], 1);
  EXPECT_GE(t.Values[2], 1);
  auto j = nlohmann::json::parse(jsonx::Marshal(views[1]->Sample()));
  EXPECT_TRUE(j["values"].is_array());
  EXPECT_EQ(j["time"], "12:00:00");
}

TEST(Viewer, CpuChartMeasuresHostAndProcess) {
  auto views = viewer::NewViewers();
  auto m = views.back()->Sample();
  ASSERT_EQ(m.Values.size(), 3u);
  EXPECT_EQ(m.Values[0], 0);  // no collector
  EXPECT_GE(m.Values[1], 0);
  EXPECT_LE(m.Values[1], 1);
  EXPECT_GE(m.Values[2], 0);
}

}  // namespace
