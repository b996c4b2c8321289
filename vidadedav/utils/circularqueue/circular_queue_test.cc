/*
 * Checks the ring's capacity, order after wrapping, and empty and zero-size limits, then runs one
 * producer against one consumer. Failures are recognised by comparing with the shared
 * ErrCircularQueue.
 */
#include "vidadedav/utils/circularqueue/circular_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using circularqueue::CircularQueue;
using circularqueue::ErrCircularQueue;

TEST(CircularQueue, HoldsExactlyN) {
  // Asking for 128 builds 129 slots, since one stays free; the 129th push must therefore fail.
  CircularQueue<int> q(128);
  for (int i = 0; i < 128; ++i) ASSERT_FALSE(q.PushBack(i));
  EXPECT_TRUE(q.PushBack(128) == ErrCircularQueue);
  EXPECT_TRUE(q.Full());
  EXPECT_EQ(q.Size(), 128u);
  EXPECT_EQ(q.PopFront().first, 0);
  EXPECT_FALSE(q.PushBack(999));
  EXPECT_EQ(q.At(127).first, 999);
}

TEST(CircularQueue, WrapsAround) {
  CircularQueue<std::string> q(3);
  q.PushBack("a");
  q.PushBack("b");
  q.PushBack("c");
  q.PopFront();
  q.PopFront();
  q.PushBack("d");
  // With four slots, "e" lands in slot 0 again and last_ becomes 1, so Back has to compute (1 + 4
  // - 1) % 4 = 0.
  q.PushBack("e");
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Front().first, "c");
  EXPECT_EQ(q.Back().first, "e");
  EXPECT_EQ(q.At(1).first, "d");
}

TEST(CircularQueue, EmptyAndZeroCapacity) {
  CircularQueue<int> q(4);
  EXPECT_TRUE(q.PopFront().second == ErrCircularQueue);
  EXPECT_TRUE(q.Front().second == ErrCircularQueue);
  EXPECT_TRUE(q.Back().second == ErrCircularQueue);
  EXPECT_TRUE(q.At(0).second == ErrCircularQueue);
  q.PushBack(1);
  EXPECT_TRUE(q.At(q.Size()).second == ErrCircularQueue);
  // A size of 0 leaves a single slot, where first_ == last_ and (0 + 1) % 1 == 0 make the queue
  // empty and full at once.
  CircularQueue<int> z(0);
  EXPECT_TRUE(z.Empty());
  EXPECT_TRUE(z.Full());
  EXPECT_TRUE(z.PushBack(1) == ErrCircularQueue);
}

// One task pushes while another pops: every value arrives once, in order (run under TSan/ASan).
TEST(CircularQueue, ProducerConsumerAcrossThreads) {
  CircularQueue<int> q(8);
  constexpr int kN = 20000;
  std::thread prod([&] {
    // The counter moves only after a successful push, so a value refused by a full queue is tried
    // again and none is skipped.
    for (int i = 0; i < kN;)
      if (!q.PushBack(i)) ++i;
      else std::this_thread::yield();
  });
  int want = 0;
  while (want < kN) {
    auto [v, err] = q.PopFront();
    if (err) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(v, want);
    ++want;
  }
  prod.join();
}
