#include "internal/conf/duration.h"

#include <gtest/gtest.h>

namespace conf {
namespace {

constexpr std::int64_t kS = Duration::kSecond;

TEST(DurationText, FormatsLikeGo) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {100 * Duration::kMillisecond, "100ms"},
      {1500 * Duration::kMillisecond, "1.5s"},
      {60 * kS, "1m0s"},
      {70 * kS, "1m10s"},
      {90 * kS, "1m30s"},
      {6 * Duration::kHour, "6h0m0s"},
      {744 * Duration::kHour, "744h0m0s"},
      {2 * kS + 500 * Duration::kMillisecond, "2.5s"},
      {-2 * Duration::kHour, "-2h0m0s"},
      {-1, "-1ns"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.text) << c.ns;
}

TEST(DurationText, ParsesEveryUnitAndForm) {
  struct Case {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5ns", 5},
      {"5us", 5000},
      {"5\xC2\xB5s", 5000},  // micro sign
      {"5\xCE\xBCs", 5000},  // Greek mu
      {"5ms", 5 * Duration::kMillisecond},
      {"1.5s", 1500 * Duration::kMillisecond},
      {".5s", 500 * Duration::kMillisecond},
      {"1.s", kS},
      {"90s", 90 * kS},
      {"1h30m", 90 * 60 * kS},
      {"-1m10s", -70 * kS},
      {"744h0m0s", 744 * Duration::kHour},
      {"1.0000000001s", kS},  // beyond nanoseconds: truncated
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.ns) << c.text;
  }
}

TEST(DurationText, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.err);
  }
}

TEST(DurationText, UnmarshalKeepsValueOnError) {
  Duration d(7);
  EXPECT_FALSE(d.UnmarshalText("bogus"));
  EXPECT_EQ(d.Count(), 7);
  ASSERT_TRUE(d.UnmarshalText("90s"));
  EXPECT_EQ(d.MarshalText(), "1m30s");
}

}  // namespace
}  // namespace conf
