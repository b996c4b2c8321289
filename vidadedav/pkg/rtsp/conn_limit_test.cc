#include "vidadedav/pkg/rtsp/conn_limit.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::unique_ptr<mock::Clock> clock = mock::NewFakeClock(mock::Time{} + 1000h);
  rtsp::ConnLimit limit{3, *clock};
};

// Each address holds at most the limit; a released connection makes room again.
TEST(RtspConnLimit, BoundsEachAddressApart) {
  Fixture f;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.limit.Admit("10.0.0.1").admitted);
  EXPECT_FALSE(f.limit.Admit("10.0.0.1").admitted);
  EXPECT_TRUE(f.limit.Admit("10.0.0.2").admitted);
  f.limit.Release("10.0.0.1");
  EXPECT_TRUE(f.limit.Admit("10.0.0.1").admitted);
  EXPECT_FALSE(f.limit.Admit("10.0.0.1").admitted);
}

// A flood of refusals asks for one line per address and minute, carrying how many it covers.
TEST(RtspConnLimit, RefusalsAreLoggedOncePerAddressAndMinute) {
  Fixture f;
  for (auto* a : {"10.0.0.1", "10.0.0.2"})
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.limit.Admit(a).admitted);

  struct Step {
    mock::Duration advance;  // before this round of refusals
    int refusals;            // per address
    int lines;               // per address
    int64_t covered;         // refusals the line reports (when there is one)
  };
  const Step steps[] = {
      {0s, 1000, 1, 1},     // the first refusal is logged, the next 999 are not
      {30s, 500, 0, 0},     // half a minute on: still held back
      {30s, 10, 1, 1500},   // a minute after the first line: one more, for the 1,499 held back and itself
      {59s, 200, 0, 0},     // just short of the next minute
      {1s, 1, 1, 210},      // the 9 and 200 held back and itself
  };
  for (const auto& s : steps) {
    f.clock->Add(s.advance);
    for (auto* a : {"10.0.0.1", "10.0.0.2"}) {
      int lines = 0;
      int64_t covered = 0;
      for (int i = 0; i < s.refusals; ++i) {
        auto r = f.limit.Admit(a);
        EXPECT_FALSE(r.admitted);
        if (r.log) {
          ++lines;
          covered = r.refused;
        }
      }
      EXPECT_EQ(lines, s.lines) << a << " after " << std::chrono::duration_cast<std::chrono::seconds>(s.advance).count();
      if (s.lines) {
        EXPECT_EQ(covered, s.covered) << a;
      }
    }
  }
}

// A peer that drops below the limit and fills it again within the minute is not logged again.
TEST(RtspConnLimit, ComingBackWithinTheMinuteIsNotLoggedAgain) {
  Fixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.limit.Admit("10.0.0.1").admitted);
  EXPECT_TRUE(f.limit.Admit("10.0.0.1").log);
  for (int i = 0; i < 3; ++i) f.limit.Release("10.0.0.1");
  f.clock->Add(20s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.limit.Admit("10.0.0.1").admitted);
  EXPECT_FALSE(f.limit.Admit("10.0.0.1").log);
  f.clock->Add(40s);
  EXPECT_TRUE(f.limit.Admit("10.0.0.1").log);
}

// Entries of addresses that hold nothing and were not refused lately go, so many peers that
// come and go leave no state behind.
TEST(RtspConnLimit, LeavesNoStateForGonePeers) {
  Fixture f;
  for (int i = 0; i < 1000; ++i) {
    auto a = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    ASSERT_TRUE(f.limit.Admit(a).admitted);
    f.limit.Release(a);
  }
  EXPECT_EQ(f.limit.Size(), 0u);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.limit.Admit("10.0.0.1").admitted);
  EXPECT_FALSE(f.limit.Admit("10.0.0.1").admitted);
  for (int i = 0; i < 3; ++i) f.limit.Release("10.0.0.1");
  EXPECT_EQ(f.limit.Size(), 1u);  // its refusal is remembered for the minute
  f.clock->Add(61s);
  ASSERT_TRUE(f.limit.Admit("10.0.0.9").admitted);  // any later admission prunes
  f.limit.Release("10.0.0.9");
  EXPECT_EQ(f.limit.Size(), 0u);
  // Releasing an address that holds nothing changes nothing.
  f.limit.Release("10.0.0.1");
  EXPECT_EQ(f.limit.Size(), 0u);
}

}  // namespace
