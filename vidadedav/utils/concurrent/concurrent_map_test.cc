/*
 * Checks the hash against known values, the single-key operations and their callbacks, the JSON
 * round trip, and writes from several threads. The maps come from New<int>(), so they use string
 * keys and the default FNV-1 sharding.
 */
#include "vidadedav/utils/concurrent/concurrent_map.h"

#include <gtest/gtest.h>

#include <thread>

#include "vidadedav/utils/concurrent/concurrent_map_json.h"

TEST(ConcurrentMap, Fnv1AndShards) {
  EXPECT_EQ(concurrent::fnv32(""), 2166136261u);
  EXPECT_EQ(concurrent::fnv32("a"), 0x050c5d7eu);  // FNV-1 32-bit of "a"
  auto m = concurrent::New<int>();
  EXPECT_EQ(m.ShardIndex("k"), m.ShardIndex("k"));
  for (auto k : {"a", "bb", "seg-001.ts", ""}) EXPECT_LT(m.ShardIndex(k), 32u);
}

TEST(ConcurrentMap, SingleKeyOperations) {
  auto m = concurrent::New<int>();
  EXPECT_TRUE(m.SetIfAbsent("a", 1));
  EXPECT_FALSE(m.SetIfAbsent("a", 2));
  EXPECT_EQ(m.Get("a").first, 1);
  bool saw_exists = true;
  int saw_old = -1;
  // For the absent key the callback must see exists as false and an old value of 0; its result, 5
  // + 1, is both stored and returned.
  EXPECT_EQ(m.Upsert("b", 5, [&](bool ex, const int& old, const int& nv) {
    saw_exists = ex;
    saw_old = old;
    return nv + 1;
  }), 6);
  EXPECT_FALSE(saw_exists);
  EXPECT_EQ(saw_old, 0);
  // Approving the removal of an absent key returns true yet erases nothing, so the count stays at
  // 2.
  EXPECT_TRUE(m.RemoveCbFn("absent", [](const std::string&, const int&, bool) { return true; }));
  EXPECT_EQ(m.Count(), 2u);
  EXPECT_EQ(m.Pop("absent"), std::make_pair(0, false));
  EXPECT_EQ(m.Pop("a"), std::make_pair(1, true));
  EXPECT_FALSE(m.Has("a"));
  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
}

TEST(ConcurrentMap, EmptyMapAndJson) {
  auto m = concurrent::New<int>();
  EXPECT_EQ(m.Count(), 0u);
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_TRUE(m.Items().empty());
  EXPECT_TRUE(m.IterBuffered().empty());
  // The returned error tests as true. An array is valid JSON but not an object, so it is refused
  // before the map is touched.
  EXPECT_TRUE(concurrent::UnmarshalJSON(m, "[1,2]"));
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(concurrent::UnmarshalJSON(m, R"({"x":1,"y":2})"));
  EXPECT_EQ(m.Count(), 2u);
  EXPECT_EQ(nlohmann::json::parse(concurrent::MarshalJSON(m)), nlohmann::json::parse(R"({"x":1,"y":2})"));
}

TEST(ConcurrentMap, ParallelWriters) {
  auto m = concurrent::New<int>();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Thread 1 writes keys 1000 to 1499, and the other ranges are equally separate, so no key is
      // overwritten and 4 x 500 = 2000 must remain.
      for (int i = 0; i < 500; ++i) m.Set(std::to_string(t * 1000 + i), i);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Count(), 2000u);
  EXPECT_EQ(m.Keys().size(), 2000u);
}
