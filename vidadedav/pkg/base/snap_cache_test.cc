#include "vidadedav/pkg/base/snap_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "vidadedav/pkg/base/map.h"

namespace base {
namespace {

using namespace std::chrono_literals;

mock::Time At(int64_t sec) { return mock::Time(std::chrono::seconds(sec)); }

TEST(SnapCache, GetAtWantsAnEntryStoredAtOrAfterTheTime) {
  auto clock = mock::NewFakeClock(At(1000));
  SnapCache c(*clock);
  SharedBytes frame = SharedBytes::Copy(std::string_view("key"));
  c.Set("d1_c1", frame);
  auto [b, at, ok] = c.GetAt("d1_c1", 1000);
  EXPECT_TRUE(ok);
  EXPECT_EQ(at, 1000);
  EXPECT_EQ(b.data(), frame.data());  // the caller's bytes, no copy
  EXPECT_FALSE(std::get<2>(c.GetAt("d1_c1", 1001)));
  EXPECT_FALSE(std::get<2>(c.GetAt("other", 0)));
  clock->Add(5s);
  c.Set("d1_c1", SharedBytes::Copy(std::string_view("new")));
  auto [b2, at2, ok2] = c.GetAt("d1_c1", 1001);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(at2, 1005);
  EXPECT_EQ(std::string(b2.begin(), b2.end()), "new");
}

TEST(SnapCache, SweepKeepsADayAndDropsOlder) {
  auto clock = mock::NewFakeClock(At(1000));
  SnapCache c(*clock);
  c.Set("old", {});
  clock->Add(1s);
  c.Set("young", {});
  clock->Set(At(1001 + 86400));  // "old" is 86401 s old, "young" exactly 86400 s
  c.Sweep();
  EXPECT_FALSE(std::get<2>(c.GetAt("old", 0)));
  EXPECT_TRUE(std::get<2>(c.GetAt("young", 0)));
}

TEST(SnapCache, EvictionTaskSweepsEveryTwoSeconds) {
  auto clock = mock::NewFakeClock(At(1000));
  SnapCache c(*clock);
  c.Set("old", {});
  clock->Add(86401s);
  // Each 2 s step of the fake clock fires the task's timer once it is armed.
  for (int i = 0; i < 2000 && std::get<2>(c.GetAt("old", 0)); ++i) {
    clock->Add(2s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(std::get<2>(c.GetAt("old", 0)));
}

struct Engine : IStorageEngine {
  explicit Engine(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void Close() override { log_->push_back("close " + name_); }
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(StorageEngine, InstallingClosesThePreviousOne) {
  std::vector<std::string> log;
  SetStorageEngine(std::make_shared<Engine>(&log, "a"));
  EXPECT_TRUE(log.empty());
  auto b = std::make_shared<Engine>(&log, "b");
  SetStorageEngine(b);
  EXPECT_EQ(log, std::vector<std::string>{"close a"});
  EXPECT_EQ(DefaultStorageEngine(), b);
  SetStorageEngine(nullptr);
}

TEST(BaseMap, PlayerSets) {
  struct Player {};
  Player p1, p2;
  Map<Player*, Empty> set;
  EXPECT_EQ(set.Len(), 0);
  int walked = 0;
  set.Range([&](Player*, Empty) { return ++walked, true; });
  EXPECT_EQ(walked, 0);
  EXPECT_FALSE(set.LoadOrStore(&p1, {}).second);
  EXPECT_TRUE(set.LoadOrStore(&p1, {}).second);
  set.Store(&p2, {});
  EXPECT_EQ(set.Len(), 2);
  // A player removed during the walk is not visited after its removal.
  std::vector<Player*> seen;
  set.Range([&](Player* k, Empty) {
    seen.push_back(k);
    set.LoadAndDelete(k == &p1 ? &p2 : &p1);
    return true;
  });
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(set.Len(), 1);
}

}  // namespace
}  // namespace base
