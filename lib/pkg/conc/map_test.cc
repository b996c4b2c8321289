#include "lib/pkg/conc/map.h"

#include "lib/pkg/conc/ebr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace conc {
namespace {

TEST(ConcMap, ZeroValueIsEmpty) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  EXPECT_EQ(m.Len(), 0);
  int calls = 0;
  m.Range([&](const std::string&, int) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  auto st = m.State();
  EXPECT_FALSE(st.amended);
}

TEST(ConcMap, MissesPromoteTheDirtyMap) {
  Map<std::string, int> m;
  m.Store("a", 1);
  m.Store("b", 2);
  EXPECT_TRUE(m.State().amended);
  EXPECT_EQ(m.State().dirty_keys, 2u);
  EXPECT_EQ(m.Load("a"), std::make_pair(1, true));
  EXPECT_EQ(m.State().misses, 1);
  EXPECT_EQ(m.Load("b"), std::make_pair(2, true));  // second miss reaches the dirty size
  auto st = m.State();
  EXPECT_FALSE(st.amended);
  EXPECT_EQ(st.misses, 0);
  EXPECT_EQ(st.view_keys, 2u);
  EXPECT_EQ(m.Load("a"), std::make_pair(1, true));
  EXPECT_EQ(m.State().misses, 0);  // served by the view
}

TEST(ConcMap, DeletedKeyIsExpungedWhenTheDirtyMapIsBuilt) {
  Map<std::string, int> m;
  m.Store("k", 1);
  m.Range([](const std::string&, int) { return true; });  // promotes: k in the view
  ASSERT_FALSE(m.State().amended);

  m.Delete("k");
  EXPECT_EQ(m.Load("k").second, false);
  EXPECT_EQ(m.Len(), 0);
  m.Store("k", 2);  // revives the entry in the view, no dirty map needed
  EXPECT_FALSE(m.State().amended);
  EXPECT_EQ(m.Load("k"), std::make_pair(2, true));

  m.Delete("k");
  m.Store("x", 9);  // new key: dirty map built, k's entry expunged and left out
  auto st = m.State();
  EXPECT_TRUE(st.amended);
  EXPECT_EQ(st.dirty_keys, 1u);
  m.Store("k", 3);  // back into the dirty map under the lock
  EXPECT_EQ(m.State().dirty_keys, 2u);
  EXPECT_EQ(m.Load("k"), std::make_pair(3, true));
  EXPECT_EQ(m.Len(), 2);
  EXPECT_FALSE(m.State().amended);  // Range (in Len) promoted
}

// Put takes the value: a new key, a key in the read view, a key in the dirty map, a deleted one.
TEST(ConcMap, PutMovesTheValueIn) {
  Map<int, std::string> m;
  std::string big(100, 'a');
  m.Put(1, std::move(big));
  EXPECT_TRUE(big.empty());  // moved, not copied
  EXPECT_EQ(m.Load(1), std::make_pair(std::string(100, 'a'), true));
  EXPECT_EQ(m.Len(), 1);  // promotes: 1 is now in the read view
  m.Put(1, std::string("b"));
  m.Put(2, std::string("c"));  // dirty map
  m.Put(2, std::string("d"));
  EXPECT_EQ(m.Load(1), std::make_pair(std::string("b"), true));
  EXPECT_EQ(m.Load(2), std::make_pair(std::string("d"), true));
  m.Delete(1);
  m.Put(1, std::string("e"));
  EXPECT_EQ(m.Load(1), std::make_pair(std::string("e"), true));
  EXPECT_EQ(m.Len(), 2);
}

TEST(ConcMap, ResultsOfTheWritingOperations) {
  Map<int, std::string> m;
  EXPECT_EQ(m.LoadOrStore(1, "a"), std::make_pair(std::string("a"), false));
  EXPECT_EQ(m.LoadOrStore(1, "b"), std::make_pair(std::string("a"), true));
  EXPECT_EQ(m.Swap(1, "c"), std::make_pair(std::string("a"), true));
  EXPECT_EQ(m.Swap(2, "d"), std::make_pair(std::string(), false));
  EXPECT_EQ(m.LoadAndDelete(1), std::make_pair(std::string("c"), true));
  EXPECT_EQ(m.LoadAndDelete(1), std::make_pair(std::string(), false));
  EXPECT_EQ(m.LoadOrStore(1, "e"), std::make_pair(std::string("e"), false));  // deleted key
  EXPECT_TRUE(m.CompareAndSwap(1, "e", "f"));
  EXPECT_FALSE(m.CompareAndSwap(1, "e", "g"));
  EXPECT_FALSE(m.CompareAndSwap(3, "", "g"));
  EXPECT_FALSE(m.CompareAndDelete(1, "e"));
  EXPECT_TRUE(m.CompareAndDelete(1, "f"));
  EXPECT_EQ(m.Load(1).second, false);
  EXPECT_EQ(m.Len(), 1);
}

TEST(ConcMap, RangeStopsAndToleratesWritesDuringTheWalk) {
  Map<int, int> m;
  for (int i = 0; i < 10; ++i) m.Store(i, i);
  int visited = 0;
  m.Range([&](int, int) { return ++visited < 3; });
  EXPECT_EQ(visited, 3);

  std::set<int> seen;
  m.Range([&](int k, int) {
    seen.insert(k);
    m.Delete(k);
    m.Store(100 + k, k);  // new keys: not visited
    return true;
  });
  EXPECT_EQ(seen.size(), 10u);
  for (int k : seen) EXPECT_LT(k, 10);
  EXPECT_EQ(m.Len(), 10);
}

TEST(ConcMap, LenCountsLiveEntries) {
  Map<int, int> m;
  for (int i = 0; i < 50; ++i) m.Store(i, i);
  for (int i = 0; i < 20; ++i) m.Delete(i * 2);
  EXPECT_EQ(m.Len(), 30);
}

TEST(ConcMap, EmptyValueTypeActsAsASet) {
  struct Empty {};
  Map<std::string, Empty> set;
  set.Store("a", {});
  EXPECT_TRUE(set.Load("a").second);
  EXPECT_FALSE(set.Load("b").second);
}

TEST(ConcMap, ConcurrentWritersOnDisjointAndSharedKeys) {
  Map<int, int> m;
  std::vector<std::thread> ts;
  std::atomic<int> stored{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        int k = (t * 2000 + i) % 3000;  // overlapping ranges
        if (!m.LoadOrStore(k, t).second) ++stored;
        m.Load(k);
        if (i % 7 == 0) m.Store(k, i);
        if (i % 11 == 0) m.Range([](int, int) { return false; });
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(stored, 3000);
  EXPECT_EQ(m.Len(), 3000);
}

// Values on the heap: a reader that touched a freed cell or view would trip the sanitizer.
TEST(ConcMap, ReplacedCellsAndViewsAreFreedOnlyAfterTheReaders) {
  Map<int, std::string> m;
  const std::string tail(40, 'v');
  std::vector<std::thread> ts;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        int k = (i * 7 + t) % 16;
        switch (i % 5) {
          case 0: m.Store(k, std::to_string(i) + tail); break;
          case 1: m.Delete(k); break;
          case 2: m.Store(100 + (i % 64), tail); break;  // new keys: dirty map and promotions
          default: {
            auto [v, ok] = m.Load(k);
            if (ok && !v.ends_with(tail)) bad = true;
          }
        }
        if (i % 997 == 0) m.Range([&](int, const std::string& v) { return v.ends_with(tail) || (bad = true, false); });
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(ebr::Collect(), 0u);  // nothing left waiting once every reader is gone
}

// Objects retired as heavy are freed by the next guards of any thread once no reader can hold
// them; a light one waits for its own thread's batch. A thread that retires a large view and
// then goes quiet (a loop that served one join) must not keep it.
TEST(Ebr, HeavyObjectsOfAQuietThreadAreFreedByOtherThreadsGuards) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool freedByOthers;
  } cases[] = {
      {"heavy", ebr::kHeavyBytes, true},
      {"light", 64, false},
  };
  for (const auto& c : cases) {
    static std::atomic<int> freed;
    freed = 0;
    std::atomic<bool> retired{false}, done{false};
    std::thread quiet([&] {
      {
        ebr::Guard g;
        ebr::Retire(new int(1), [](const void* p) { delete static_cast<const int*>(p); freed++; }, c.bytes);
      }
      retired = true;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!retired) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 10 && freed == 0; ++i) ebr::Guard g;
    EXPECT_EQ(freed.load(), c.freedByOthers ? 1 : 0) << c.name;
    done = true;
    quiet.join();  // a light one is left to the other threads when its own ends
    EXPECT_EQ(ebr::Collect(), 0u) << c.name;
    EXPECT_EQ(freed.load(), 1) << c.name;
  }
}

// A record that says how much it holds (a stream's statistics with its players' rows).
struct SizedRecord {
  std::shared_ptr<int> token;
  std::size_t bytes = 0;
};
std::size_t MapRetireBytes(const SizedRecord& r) { return r.bytes; }

// A replaced value that says it is large is freed by the next guards of any thread; a small one
// waits for its writer's batch. A thread that stores one large record per tick and is otherwise
// quiet must not keep the replaced ones.
TEST(ConcMap, ReplacedLargeValuesOfAQuietWriterAreFreedByOtherThreadsGuards) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool freedByOthers;
  } cases[] = {
      {"large record", ebr::kHeavyBytes, true},
      {"small record", 64, false},
  };
  for (const auto& c : cases) {
    Map<std::string, SizedRecord> m;
    std::weak_ptr<int> first;
    std::atomic<bool> stored{false}, done{false};
    std::thread writer([&] {
      auto t = std::make_shared<int>(1);
      first = t;
      m.Store("stream", SizedRecord{std::move(t), c.bytes});
      m.Store("stream", SizedRecord{std::make_shared<int>(2), c.bytes});  // retires the first
      stored = true;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 10 && !first.expired(); ++i) m.Load("stream");
    EXPECT_EQ(first.expired(), c.freedByOthers) << c.name;
    done = true;
    writer.join();
    EXPECT_EQ(ebr::Collect(), 0u) << c.name;
    EXPECT_TRUE(first.expired()) << c.name;
  }
}

}  // namespace
}  // namespace conc
