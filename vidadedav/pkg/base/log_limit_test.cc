#include "vidadedav/pkg/base/log_limit.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(LogLimit, BurstThenOneIntervalAtATime) {
  auto clock = mock::NewFakeClock(mock::Time{} + 1000s);
  LogLimit l(3, 10s, *clock);
  int written = 0;
  for (int i = 0; i < 100; ++i) written += l.Allow();
  EXPECT_EQ(written, 3);
  EXPECT_EQ(l.TakeHeld(), 97);
  EXPECT_EQ(l.TakeHeld(), 0);
  clock->Add(9s);
  EXPECT_FALSE(l.Allow());
  clock->Add(1s);
  // A new interval: the next burst, and the one held back is still counted.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());
  EXPECT_EQ(l.TakeHeld(), 2);
  // A clock that went back does not silence the lines for good.
  clock->Set(mock::Time{} + 500s);
  EXPECT_TRUE(l.Allow());
}

}  // namespace
}  // namespace base
