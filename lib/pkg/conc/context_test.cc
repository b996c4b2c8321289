/*
 * Tests for contexts, channels, wait groups and the fake clock. Cancel functions run callbacks on
 * the calling thread, so results can be checked right after them; elsewhere the tests mostly
 * synchronize by join, Wait or WaitForSleepers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/pkg/conc/chan.h"
#include "lib/pkg/conc/context.h"
#include "lib/pkg/conc/wait_group.h"

using namespace std::chrono_literals;

namespace conc {
namespace {

TEST(ConcContext, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(ConcContext, CancelEndsChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  std::atomic<int> calls{0};
  grandchild.OnDone([&] { ++calls; });

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled());
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_EQ(calls, 1);
  cancel_child();  // idempotent
  // The child left the parent's callbacks when it ended, so this reaches neither it nor the
  // grandchild again.
  cancel_parent();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(child.Err(), ErrCanceled());
}

TEST(ConcContext, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // A child of an ended context is born ended with the parent's error.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
  // Cancelling after the deadline must not replace the first error.
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
}

// The deadline loop sleeps until its earliest timer; cancelling that context removes the
// timer while the loop sleeps on it, and an earlier timer then wakes the loop.
TEST(ConcContext, CancelledEarliestDeadlineThenAnEarlierOne) {
  for (int i = 0; i < 20; ++i) {
    auto [far, cancel_far] = WithTimeout(Background(), std::chrono::hours(1));
    std::this_thread::sleep_for(1ms);  // the loop is asleep on the hour-long timer
    cancel_far();
    auto [near, cancel_near] = WithTimeout(Background(), 1ms);
    // If the loop missed the wake-up, this would hang until the hour-long sleep ran out.
    near.Wait();
    EXPECT_EQ(near.Err(), ErrDeadlineExceeded());
  }
}

TEST(ConcContext, ChildKeepsEarlierParentDeadline) {
  auto [parent, cp] = WithTimeout(Background(), 10ms);
  auto [child, cc] = WithTimeout(parent, std::chrono::hours(1));
  // The child sets no timer of its own here; the parent's end at 10ms reaches it by callback,
  // error included.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
}

TEST(ConcContext, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
}

TEST(ConcContext, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  auto id = ctx.OnDone([&] { ran = true; });
  ctx.RemoveOnDone(id);
  cancel();
  EXPECT_FALSE(ran);
  // On an ended context the callback runs at once.
  ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ConcChan, BoundedFifoWithClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  std::thread t([&] { EXPECT_TRUE(ch.Send(3)); });  // waits for room
  EXPECT_EQ(ch.Recv(), 1);
  // The join makes sure 3 is queued before Close, so the receives below can count on it.
  t.join();
  ch.Close();
  // Closing refuses new values, but 2 and 3 still come out in order before the empty result.
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ConcChan, WaitsEndWithContext) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&] { EXPECT_EQ(ch.Recv(ctx), std::nullopt); });
  // The receiver may be waiting already or not have started; both must give an empty result.
  cancel();
  t.join();
  ASSERT_TRUE(ch.TrySend(1));
  // The channel is full and ctx has ended, so Send gives up instead of blocking, and only 1 is
  // left to receive.
  EXPECT_FALSE(ch.Send(2, ctx));
  EXPECT_EQ(ch.RecvFor(1ms), 1);
  EXPECT_EQ(ch.RecvFor(1ms), std::nullopt);
}

TEST(ConcWaitGroup, WaitWithContext) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Wait(Background()));
  wg.Add(1);
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  // The count is still 1, so only the 10ms deadline can end this wait.
  EXPECT_FALSE(wg.Wait(ctx));
  wg.Done();
  wg.Wait();
}

TEST(ConcFakeClock, SleepersWakeOnAdvanceOrCancel) {
  FakeClock clock;
  auto t0 = clock.Now();
  std::atomic<int> woke{0};
  std::thread a([&] {
    EXPECT_TRUE(clock.Sleep(Background(), std::chrono::minutes(10)));
    ++woke;
  });
  // The sleeper must be in place before the clock moves: starting after the 9 minutes, it would
  // aim for 19 and not wake at 10.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::minutes(9));
  EXPECT_EQ(woke, 0);
  clock.Advance(std::chrono::minutes(1));
  a.join();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.Now() - t0, std::chrono::minutes(10));

  auto [ctx, cancel] = WithCancel(Background());
  std::thread b([&] { EXPECT_FALSE(clock.Sleep(ctx, std::chrono::hours(1))); });
  // Makes sure the cancel meets a thread already asleep, not one that finds ctx ended on entry.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  b.join();
}

}  // namespace
}  // namespace conc
