/*
 * Checks the ring buffer's order, size and wrap-around, then the list helpers of fn. The buffer
 * cases push successive letters or numbers, so the expected content shows directly which items
 * were overwritten.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/pkg/fn/slices.h"
#include "lib/pkg/queue/cir_queue.h"

namespace queue {
namespace {

using Strings = std::vector<std::string>;

TEST(CirQueue, KeepsTheNewestOldestFirst) {
  struct Case {
    std::uint8_t size;
    int pushes;
    std::uint8_t want_size;
    bool full;
    Strings want;
  };
  const Case cases[] = {
      {5, 0, 0, false, {}},
      {5, 3, 3, false, {"a", "b", "c"}},
      {5, 5, 5, true, {"a", "b", "c", "d", "e"}},
      {5, 7, 5, true, {"c", "d", "e", "f", "g"}},
      {1, 1, 1, true, {"a"}},
      {1, 4, 1, true, {"d"}},
  };
  // With size 5 and 7 pushes, a to g go in, f and g overwrite a and b, and c is the oldest left.
  // The buffer counts as full from the fifth push, before anything is lost.
  for (const auto& c : cases) {
    auto q = NewCirQueue<std::string>(c.size);
    for (int i = 0; i < c.pushes; ++i) q->Push(std::string(1, static_cast<char>('a' + i)));
    SCOPED_TRACE(testing::Message() << "size " << int(c.size) << " pushes " << c.pushes);
    EXPECT_EQ(q->Size(), c.want_size);
    EXPECT_EQ(q->IsFull(), c.full);
    EXPECT_EQ(q->Range(), c.want);
  }
}

TEST(CirQueue, MaximumSizeWrapsWithoutOverflow) {
  CirQueue<int> q(255);
  // After 600 pushes the oldest item kept is 600 - 255 = 345. The next write slot is 600 % 255 =
  // 90, which is also where 345 sits, so reading starts there.
  for (int i = 0; i < 600; ++i) q.Push(i);
  auto items = q.Range();
  ASSERT_EQ(items.size(), 255u);
  EXPECT_EQ(items.front(), 345);
  EXPECT_EQ(items.back(), 599);
}

TEST(ListHelpers, FilterDeduplicateReverseAny) {
  struct Item {
    std::string key;
    int n;
  };
  std::vector<Item> items{{"x", 1}, {"y", 2}, {"x", 3}, {"z", 4}, {"y", 5}};
  // The first item of each key wins, in input order, so n is 1, 2 and 4.
  auto dedup = fn::DeduplicationFunc(items, [](const Item& i) { return i.key; });
  ASSERT_EQ(dedup.size(), 3u);
  EXPECT_EQ(dedup[0].n, 1);
  EXPECT_EQ(dedup[1].n, 2);
  EXPECT_EQ(dedup[2].n, 4);

  EXPECT_EQ(fn::Deduplication(Strings{"a", "b", "a"}), (Strings{"a", "b"}));
  auto even = fn::Filter(items, [](const Item& i) { return i.n % 2 == 0; });
  ASSERT_EQ(even.size(), 2u);
  EXPECT_EQ(even[1].n, 4);

  Strings abc{"a", "b", "c"};
  EXPECT_EQ(fn::Reverse(abc), (Strings{"c", "b", "a"}));
  EXPECT_EQ(abc, (Strings{"a", "b", "c"}));
  EXPECT_TRUE(fn::Reverse(Strings{}).empty());

  bool called = false;
  // The callback would return true, so a false result also shows that it was not consulted.
  EXPECT_FALSE(fn::Any(Strings{}, [&](const std::string&) { return called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(fn::Any(Strings{"a.mp4", "b.ts"}, [](const std::string& s) { return s.ends_with(".ts"); }));
}

}  // namespace
}  // namespace queue
