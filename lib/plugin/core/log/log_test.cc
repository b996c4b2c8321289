// The writer task's batching over a store that records each insert: the 16-entry rule, the
// tick, a full queue, failed inserts, and the flush at shutdown.
#include "lib/plugin/core/log/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lib/pkg/logger/capture.h"

namespace oplog {
namespace {

class RecordingStore : public Storer {
 public:
  orm::Status Clear(std::chrono::nanoseconds) override { return {}; }
  orm::Status Create(std::vector<std::shared_ptr<Log>>& logs) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !hold; });
    batches.push_back(logs.size());
    for (auto& l : logs) remarks.push_back(l->Remark);
    cv.notify_all();
    if (fail_next) {
      fail_next = false;
      return orm::Fail(orm::Errc::kDatabase, "disk I/O error");
    }
    return {};
  }
  std::expected<std::int64_t, web::Error> Find(std::vector<Log>&, const FindLogsInput&) override { return 0; }

  // Waits (bounded) until n entries reached the store.
  bool WaitStored(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return remarks.size() >= n; });
  }
  void Hold(bool h) {
    std::lock_guard lk(mu);
    hold = h;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool fail_next = false;
  std::vector<std::size_t> batches;
  std::vector<std::string> remarks;
};

std::shared_ptr<Log> Entry(int i) {
  auto e = std::make_shared<Log>();
  e->Remark = std::to_string(i);
  return e;
}

constexpr auto kNoTick = std::chrono::hours(1);

TEST(OplogCore, SixteenEntriesGoAtOnceTheRestAtShutdown) {
  auto store = std::make_shared<RecordingStore>();
  Core core = NewCore(store, {}, kNoTick);
  for (int i = 0; i < 35; ++i) core.Write(Entry(i));
  ASSERT_TRUE(store->WaitStored(32));
  {
    std::lock_guard lk(store->mu);
    EXPECT_EQ(store->batches, (std::vector<std::size_t>{16, 16}));
  }
  ASSERT_TRUE(core.Close(std::chrono::seconds(30)));
  std::lock_guard lk(store->mu);
  EXPECT_EQ(store->batches, (std::vector<std::size_t>{16, 16, 3}));
  ASSERT_EQ(store->remarks.size(), 35u);
  for (int i = 0; i < 35; ++i) EXPECT_EQ(store->remarks[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(OplogCore, FewEntriesGoAtTheTick) {
  auto store = std::make_shared<RecordingStore>();
  Core core = NewCore(store, {}, std::chrono::milliseconds(20));
  for (int i = 0; i < 15; ++i) core.Write(Entry(i));
  ASSERT_TRUE(store->WaitStored(15));  // no shutdown needed
  core.Write(Entry(15));
  ASSERT_TRUE(store->WaitStored(16));
  EXPECT_TRUE(core.Close(std::chrono::seconds(30)));
}

TEST(OplogCore, FullQueueHoldsTheWriterBackWithoutDropping) {
  auto store = std::make_shared<RecordingStore>();
  store->Hold(true);
  Core core = NewCore(store, {}, kNoTick);
  // 16 go into the held insert, 100 fill the queue; the next writer must wait.
  for (int i = 0; i < 116; ++i) core.Write(Entry(i));
  auto late = std::async(std::launch::async, [&] { core.Write(Entry(116)); });
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  store->Hold(false);
  late.get();
  ASSERT_TRUE(core.Close(std::chrono::seconds(30)));
  std::lock_guard lk(store->mu);
  EXPECT_EQ(store->remarks.size(), 117u);
}

TEST(OplogCore, FailedInsertIsLoggedOnceAndLaterBatchesGoOn) {
  auto store = std::make_shared<RecordingStore>();
  store->fail_next = true;
  auto logs = std::make_shared<slog::CaptureHandler>();
  Core core = NewCore(store, slog::Logger(logs), kNoTick);
  for (int i = 0; i < 20; ++i) core.Write(Entry(i));
  ASSERT_TRUE(core.Close(std::chrono::seconds(30)));
  {
    std::lock_guard lk(store->mu);
    EXPECT_EQ(store->batches, (std::vector<std::size_t>{16, 4}));
  }
  std::lock_guard lk(logs->mu);
  EXPECT_EQ(logs->lines, std::vector<std::string>{"err := c.store.Create(cache) err=disk I/O error"});
}

TEST(OplogCore, WritesAfterShutdownAreStillStored) {
  auto store = std::make_shared<RecordingStore>();
  Core core = NewCore(store, {}, kNoTick);
  core.Write(Entry(0));
  ASSERT_TRUE(core.Close(std::chrono::seconds(30)));
  core.Write(Entry(1));
  std::lock_guard lk(store->mu);
  EXPECT_EQ(store->remarks, (std::vector<std::string>{"0", "1"}));
}

}  // namespace
}  // namespace oplog
