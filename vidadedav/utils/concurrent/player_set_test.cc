#include "vidadedav/utils/concurrent/player_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {
using Set = concurrent::PlayerSet<const void*, std::shared_ptr<int>>;

std::set<int> Walk(const Set& s) {
  std::set<int> got;
  s.Range([&](const void*, const std::shared_ptr<int>& v) {
    got.insert(*v);
    return true;
  });
  return got;
}
}  // namespace

// Joins, leaves and replacements as the group makes them, and what a walk then sees.
TEST(PlayerSet, StoreDeleteReplaceAndWalk) {
  Set s;
  int keys[4];
  EXPECT_EQ(s.Len(), 0);
  EXPECT_TRUE(Walk(s).empty());
  for (int k = 0; k < 3; ++k) s.Store(&keys[k], std::make_shared<int>(k));
  EXPECT_EQ(s.Len(), 3);
  EXPECT_EQ(Walk(s), (std::set<int>{0, 1, 2}));
  // Removed once: the value comes back, a second removal finds nothing.
  auto [v, ok] = s.LoadAndDelete(&keys[1]);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*v, 1);
  EXPECT_FALSE(s.LoadAndDelete(&keys[1]).second);
  EXPECT_EQ(Walk(s), (std::set<int>{0, 2}));
  // A join not yet walked, removed before any walk.
  s.Store(&keys[3], std::make_shared<int>(3));
  EXPECT_TRUE(s.LoadAndDelete(&keys[3]).second);
  // A value replaced, walked and not yet walked.
  s.Store(&keys[0], std::make_shared<int>(10));
  EXPECT_EQ(Walk(s), (std::set<int>{10, 2}));
  s.Store(&keys[2], std::make_shared<int>(20));
  EXPECT_EQ(s.Len(), 2);
  EXPECT_EQ(Walk(s), (std::set<int>{10, 20}));
  s.Delete(&keys[0]);
  s.Delete(&keys[2]);
  EXPECT_EQ(s.Len(), 0);
  EXPECT_TRUE(Walk(s).empty());
}

// A walk may remove and add players of its own set; a player removed during a walk is not
// visited after its removal returned, and a removed player's value is let go once no walk
// holds it (nothing keeps a copy of the set).
TEST(PlayerSet, WalkThatChangesTheSetAndRelease) {
  Set s;
  int keys[3];
  auto first = std::make_shared<int>(0);
  std::weak_ptr<int> gone = first;
  s.Store(&keys[0], first);
  first.reset();
  s.Store(&keys[1], std::make_shared<int>(1));
  int visits = 0;
  s.Range([&](const void* k, const std::shared_ptr<int>&) {
    ++visits;
    // Whichever comes first removes the other and adds a third.
    s.Delete(k == &keys[0] ? &keys[1] : &keys[0]);
    s.Store(&keys[2], std::make_shared<int>(2));
    return true;
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(s.Len(), 2);
  s.Delete(&keys[0]);
  s.Delete(&keys[1]);
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(Walk(s), (std::set<int>{2}));
}

// Joiners and leavers on other threads while one thread walks as the fan-out does: every
// walk sees each player at most once, and the count ends right.
TEST(PlayerSet, ConcurrentJoinsLeavesAndWalks) {
  Set s;
  std::vector<int> keys(400);
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop.load()) {
      std::set<const void*> seen;
      s.Range([&](const void* k, const std::shared_ptr<int>&) {
        EXPECT_TRUE(seen.insert(k).second);
        return true;
      });
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (int k = t; k < 400; k += 4) s.Store(&keys[k], std::make_shared<int>(k));
        for (int k = t; k < 400; k += 8) s.Delete(&keys[k]);
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  walker.join();
  EXPECT_EQ(s.Len(), 200);
  EXPECT_EQ(Walk(s).size(), 200u);
}
