/*
 * Drives the pool through its public calls and reads its state from the status counts. Gates hold
 * a task inside its worker so that the queue can be inspected or disposed at a known point, and
 * polling waits for workers that finish on their own threads. One last test covers the deferred
 * call helper.
 */
#include "vidadedav/utils/taskpool/taskpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "vidadedav/utils/defertaskthread/defer_task_thread.h"

using namespace std::chrono_literals;

namespace {
// A gate a task waits on until the test opens it.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  void Wait() { f.wait(); }
};

// Polls up to 5000 times with a 1ms pause, so a condition that never holds fails after five
// seconds or a little more.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}
}  // namespace

TEST(TaskPool, OptionValidation) {
  auto [p, err] = taskpool::NewPool({[](taskpool::Option& o) {
    o.InitWorkerNum = 2;
    o.MaxWorkerNum = 1;
  }});
  EXPECT_TRUE(err == taskpool::ErrTaskPool);
  EXPECT_EQ(taskpool::ErrTaskPool.Text(), "vornik.taskpool: fxxk");
  auto [q, err2] = taskpool::NewPool();
  ASSERT_FALSE(err2);
  EXPECT_EQ(q->GetCurrentStatus().TotalWorkerNum, 0);
}

TEST(TaskPool, OneWorkerRunsInSubmissionOrder) {
  auto [p, err] = taskpool::NewPool({[](taskpool::Option& o) {
    o.InitWorkerNum = 1;
    o.MaxWorkerNum = 1;
  }});
  ASSERT_FALSE(err);
  Gate g;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> started;
  p->Go([&](std::vector<std::any>) {
    started.set_value();
    g.Wait();
    std::lock_guard lk(mu);
    order.push_back(0);
  });
  started.get_future().wait();
  for (int i = 1; i <= 2; ++i)
    p->Go([&](std::vector<std::any> a) {
      std::lock_guard lk(mu);
      order.push_back(std::any_cast<int>(a[0]));
    }, {i});
  auto s = p->GetCurrentStatus();
  EXPECT_EQ(s.TotalWorkerNum, 1);
  EXPECT_EQ(s.IdleWorkerNum, 0);
  EXPECT_EQ(s.BlockTaskNum, 2);
  g.Open();
  // A worker turns idle only when the queue is empty, so by then all three tasks are done and the
  // order can be read without the mutex.
  EXPECT_TRUE(Eventually([&] { return p->GetCurrentStatus().IdleWorkerNum == 1; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  p->Dispose(taskpool::DisposeTypeAsap);
}

TEST(TaskPool, DisposeDropsOrRunsWaitingTasks) {
  for (int type : {1, 2}) {
    auto [p, err] = taskpool::NewPool({[](taskpool::Option& o) { o.MaxWorkerNum = 1; }});
    Gate g;
    std::atomic<int> ran{0};
    std::promise<void> started;
    p->Go([&](std::vector<std::any>) {
      started.set_value();
      g.Wait();
    });
    started.get_future().wait();
    p->Go([&](std::vector<std::any>) { ++ran; });
    // The gate is still closed, so the second task is waiting in the queue: type 1 drops it, type
    // 2 leaves it to run.
    p->Dispose(type);
    p->Go([&](std::vector<std::any>) { ran += 100; });  // after Dispose: dropped
    g.Open();
    // With no worker left, no task can still touch the gate or the counter when they go out of
    // scope.
    EXPECT_TRUE(Eventually([&] { return p->GetCurrentStatus().TotalWorkerNum == 0; }));
    EXPECT_EQ(ran.load(), type == 1 ? 0 : 1) << type;
  }
}

TEST(TaskPool, KillIdleWorkers) {
  auto [p, err] = taskpool::NewPool({[](taskpool::Option& o) { o.InitWorkerNum = 3; }});
  EXPECT_EQ(p->GetCurrentStatus().IdleWorkerNum, 3);
  p->KillIdleWorkers();
  // The idle list empties at once, but each thread leaves the total only when it has woken and
  // quit, hence the polling below.
  EXPECT_EQ(p->GetCurrentStatus().IdleWorkerNum, 0);
  EXPECT_TRUE(Eventually([&] { return p->GetCurrentStatus().TotalWorkerNum == 0; }));
}

TEST(DeferTaskThread, RunsAfterDelay) {
  std::promise<int> done;
  defertaskthread::Go(0, [&](std::vector<std::any> a) { done.set_value(std::any_cast<int>(a[0])); }, {7});
  // Taking the future after the call was scheduled is fine: the promise keeps a value that was set
  // earlier.
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}
