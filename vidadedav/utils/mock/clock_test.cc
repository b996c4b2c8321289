/*
 * Checks the manual clock by moving it by hand and reading the timers' queues without waiting, so
 * due times are exact. The real clock is tested only with a very short timer and one stopped long
 * before it is due.
 */
#include "vidadedav/utils/mock/clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
mock::Time T0() { return mock::Time(std::chrono::seconds(1733800000)); }
}  // namespace

TEST(FakeClock, AddFiresDueTimersWithTheClockTime) {
  auto c = mock::NewFakeClock(T0());
  auto t1 = c->NewTimer(1s), t2 = c->NewTimer(2s), t3 = c->NewTimer(3s);
  // One move passes two due times; both timers report where the clock landed, and the one at 3s
  // stays silent.
  c->Add(2s);
  EXPECT_EQ(t1->C().TryRecv(), T0() + 2s);
  EXPECT_EQ(t2->C().TryRecv(), T0() + 2s);
  EXPECT_FALSE(t3->C().TryRecv());
  EXPECT_EQ(c->Now(), T0() + 2s);
}

TEST(FakeClock, SetBackwardsFiresNothingAndFiredStaysFired) {
  auto c = mock::NewFakeClock(T0());
  auto t1 = c->NewTimer(1s), t5 = c->NewTimer(5s);
  // Moving back leaves both timers waiting at their original due times.
  c->Set(T0() - 10s);
  EXPECT_FALSE(t1->C().TryRecv());
  c->Set(T0() + 1s);
  EXPECT_TRUE(t1->C().TryRecv());
  c->Set(T0());
  EXPECT_FALSE(t1->Reset(1s));  // fired: left alone
  c->Add(2s);
  EXPECT_FALSE(t1->C().TryRecv());
  EXPECT_FALSE(t5->C().TryRecv());
}

TEST(FakeClock, StopAndReset) {
  auto c = mock::NewFakeClock(T0());
  auto t = c->NewTimer(1s);
  EXPECT_TRUE(t->Stop());
  c->Add(5s);
  EXPECT_FALSE(t->C().TryRecv());
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(1s));

  auto r = c->NewTimer(1s);
  // Now due at 10s instead of 1s, so the first 5s step rings nothing and the second reaches it
  // exactly.
  EXPECT_TRUE(r->Reset(10s));
  c->Add(5s);
  EXPECT_FALSE(r->C().TryRecv());
  c->Add(5s);
  EXPECT_TRUE(r->C().TryRecv());
}

TEST(FakeClock, ZeroDurationFiresAtNextMove) {
  auto c = mock::NewFakeClock(T0());
  auto t = c->NewTimer(0s);
  EXPECT_FALSE(t->C().TryRecv());
  // A move by nothing still rings timers whose due time equals the current time.
  c->Add(0s);
  EXPECT_TRUE(t->C().TryRecv());
}

TEST(Clock, SleepAndNoOps) {
  auto f = mock::NewFakeClock(T0());
  f->Sleep(std::chrono::hours(24));  // returns at once
  auto s = mock::NewStdClock();
  auto before = s->Now();
  // Neither call may shift the real clock, so the time elapsed stays far below the hour added.
  s->Add(std::chrono::hours(1));
  s->Set(T0());
  EXPECT_LT(s->Now() - before, std::chrono::hours(1));
}

TEST(StdClock, RealTimerFiresAndStops) {
  auto& c = mock::StdClock();
  auto t = c.NewTimer(1ms);
  EXPECT_TRUE(t->C().RecvFor(10s).has_value());
  EXPECT_FALSE(t->Stop());
  auto u = c.NewTimer(std::chrono::hours(1));
  EXPECT_TRUE(u->Stop());
}
