// The sample rings of the host statistics: oldest first, at most their capacity, null before
// the first sample.
#include "internal/web/api/stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace api::stat {
namespace {

TEST(CircleQueue, KeepsTheNewestSamplesOldestFirst) {
  const orm::Time t0 = orm::Time::Unix(1700000000);
  struct Case {
    int pushes;
    std::size_t size;
    double oldest, newest;
  } cases[] = {{1, 1, 0, 0}, {29, 29, 0, 28}, {30, 30, 0, 29}, {31, 30, 1, 30}, {65, 30, 35, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushes);
    CircleQueue q;
    EXPECT_FALSE(q.Last());
    for (int i = 0; i < c.pushes; ++i) q.Push(t0.Add(std::chrono::seconds(i)), i);
    auto r = q.Range();
    ASSERT_EQ(r.size(), c.size);
    EXPECT_EQ(r.front().use, c.oldest);
    EXPECT_EQ(r.back().use, c.newest);
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_LT(r[i - 1].time, r[i].time);
    EXPECT_EQ(q.Last()->use, c.newest);
  }
}

TEST(CircleQueue, WrittenAsNullUntilTheFirstSample) {
  CircleQueue q;
  EXPECT_TRUE(RangeJSON(q).is_null());
  q.Push(orm::Time::Unix(1700000000), 0.25);
  auto j = RangeJSON(q);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["use"], 0.25);
  EXPECT_EQ(j[0]["time"], orm::Time::Unix(1700000000).DateTime());
}

}  // namespace
}  // namespace api::stat
