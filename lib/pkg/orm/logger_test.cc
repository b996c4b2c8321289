/*
 * Checks which statements the logger reports, at what level and with which attributes. Each test
 * passes in a lambda that collects the log calls as Record values, then compares them with the
 * expected ones. No database is needed, since Trace receives the duration and error text as plain
 * arguments.
 */
#include "lib/pkg/orm/logger.h"

#include <gtest/gtest.h>

#include "lib/pkg/orm/query.h"

namespace orm {
namespace {

// Owns copies of the message and attributes, because the callback gets only a view and a
// reference.
struct Record {
  LogLevel level;
  std::string msg;
  LogAttrs attrs;
};

TEST(Logger, LevelsFollowDebugFailureAndThreshold) {
  using std::chrono::milliseconds;
  struct Case {
    bool debug;
    bool failed;
    milliseconds elapsed;
    // With 0 the level and msg of the row are placeholders that are not compared.
    int records;  // 0 or 1
    LogLevel level;
    const char* msg;
  } cases[] = {
      {false, true, milliseconds(150), 1, LogLevel::kWarn, "orm slow sql"},
      {false, true, milliseconds(5), 0, LogLevel::kDebug, ""},
      {false, false, milliseconds(150), 0, LogLevel::kDebug, ""},  // without debug no successful statement
      {true, false, milliseconds(5), 1, LogLevel::kDebug, "orm"},
      {true, false, milliseconds(100), 1, LogLevel::kWarn, "orm slow sql"},
      {true, true, milliseconds(5), 1, LogLevel::kDebug, "orm"},
  };
  Stmt st{"SELECT 1", {}};
  for (const auto& c : cases) {
    std::vector<Record> got;
    Logger log([&](LogLevel l, std::string_view m, const LogAttrs& a) { got.push_back({l, std::string(m), a}); }, c.debug,
               milliseconds(100));
    log.Trace("x.cc:1", c.failed ? "boom" : "", c.elapsed, 1, st);
    // Must come before got[0] is read; a mismatch ends the whole test, and the streamed values
    // identify the row.
    ASSERT_EQ(static_cast<int>(got.size()), c.records) << c.debug << c.failed << c.elapsed.count();
    if (got.empty()) continue;
    EXPECT_EQ(got[0].level, c.level);
    EXPECT_EQ(got[0].msg, c.msg);
    ASSERT_GE(got[0].attrs.size(), 3u);
    EXPECT_EQ(got[0].attrs[0].first, "file");
    EXPECT_EQ(got[0].attrs[0].second, c.failed ? "x.cc:1 boom" : "x.cc:1");
    EXPECT_EQ(got[0].attrs[1], (std::pair<std::string, std::string>{"sql", "SELECT 1"}));
    EXPECT_EQ(got[0].attrs[2].first, "since");
    // The cases use whole milliseconds, so the fraction is always zero: 5 gives "5.000ms".
    EXPECT_EQ(got[0].attrs[2].second, std::to_string(c.elapsed.count()) + ".000ms");
  }
}

TEST(Logger, PrintfIsADetailWarning) {
  std::vector<Record> got;
  Logger log([&](LogLevel l, std::string_view m, const LogAttrs& a) { got.push_back({l, std::string(m), a}); }, false,
             std::chrono::milliseconds(100));
  // Debug is off here, yet the message is expected: Printf depends only on a log function being
  // set.
  log.Printf("something odd");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, LogLevel::kWarn);
  EXPECT_EQ(got[0].msg, "orm");
  EXPECT_EQ(got[0].attrs, (LogAttrs{{"detail", "something odd"}}));
}

}  // namespace
}  // namespace orm
