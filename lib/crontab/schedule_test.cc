#include "lib/crontab/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "lib/crontab/crontab.h"

namespace crontab {
namespace {

// Local times in these tests are UTC.
class CronSchedules : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static WallTime At(const char* text) {
    std::tm tm{};
    strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(CronSchedules, BadExpressionsAreRefused) {
  const char* bad[] = {"",        "   ",          "* * * * *",      "* * * * * * *", "60 * * * * *",
                       "* * 24 * * *", "* * * 0 * *", "* * * * 13 *", "* * * * * 7",   "5-1 * * * * *",
                       "*/0 * * * * *", "a * * * * *", "* * * * FOO *", "@every",        "@every nonsense",
                       "@sometimes"};
  for (const char* spec : bad) EXPECT_FALSE(ParseSchedule(spec)) << "'" << spec << "'";
  EXPECT_EQ(ParseSchedule("").error(), "empty spec string");
}

TEST_F(CronSchedules, NextActivation) {
  struct Case {
    const char* spec;
    const char* from;
    const char* want;
  };
  const Case cases[] = {
      {"0 0 3 * * *", "2024-12-10 02:59:59", "2024-12-10 03:00:00"},
      {"0 0 3 * * *", "2024-12-10 03:00:00", "2024-12-11 03:00:00"},  // strictly after
      {"*/15 * * * * *", "2024-12-10 10:00:07", "2024-12-10 10:00:15"},
      {"0 30 9 * * MON-FRI", "2024-12-13 10:00:00", "2024-12-16 09:30:00"},  // Fri after -> Mon
      {"0 0 0 1 JAN *", "2024-06-01 00:00:00", "2025-01-01 00:00:00"},
      {"0 0 12 13 * FRI", "2024-12-01 00:00:00", "2024-12-06 12:00:00"},  // dom or dow
      {"0 0 0 29 2 *", "2025-01-01 00:00:00", "2028-02-29 00:00:00"},
      {"@daily", "2024-12-10 15:00:00", "2024-12-11 00:00:00"},
      {"@hourly", "2024-12-10 15:20:00", "2024-12-10 16:00:00"},
      {"@weekly", "2024-12-10 15:20:00", "2024-12-15 00:00:00"},
      {"@monthly", "2024-12-10 15:20:00", "2025-01-01 00:00:00"},
      {"@every 2s", "2024-12-10 15:20:00", "2024-12-10 15:20:02"},
      {"@every 1m30s", "2024-12-10 15:20:00", "2024-12-10 15:21:30"},
      {"0 0 0 30 2 *", "2024-01-01 00:00:00", "1970-01-01 00:00:00"},  // never: zero time
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error();
    auto next = (*s)->Next(At(c.from));
    if (std::string(c.want) == "1970-01-01 00:00:00") {
      EXPECT_EQ(next, WallTime{}) << c.spec;
    } else {
      EXPECT_EQ(FormatTime(next), c.want) << c.spec << " from " << c.from;
    }
  }
}

}  // namespace
}  // namespace crontab
