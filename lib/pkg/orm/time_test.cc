/*
 * Checks how orm::Time is read from and written to JSON and database values, plus its calendar
 * arithmetic and the random string helper. The process time zone is set to UTC+8 during static
 * initialisation, before a test runs, so a mix-up of local time and UTC shows as an eight-hour
 * error. The reading tests feed raw input to a Time and compare the instant, the offset or the
 * error text.
 */
#include "lib/pkg/orm/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/pkg/orm/value.h"

namespace orm {
namespace {

// A fixed local zone (UTC+8) without needing tzdata, so local and UTC differ.
const bool kZone = [] {
  // POSIX TZ offsets count westward, so the minus sign puts the zone eight hours east of UTC.
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();

TEST(TimeJson, ReadForms) {
  // An instant that no case expects, so a value left alone can be told from one overwritten or
  // reset to zero.
  const Time sentinel = Time::Unix(42, 0, Zone::UTC());
  struct Case {
    const char* raw;
    bool ok;
    std::int64_t unix;  // expected instant when ok (-1: unchanged)
  } cases[] = {
      {"1700000000", true, 1700000000},
      {"1700000000000", true, 1700000000},
      {"170000000", false, 0},                       // 9 digits
      {"\"2024-01-02 15:04:05\"", true, 1704179045},  // local wall time (UTC+8)
      {"\"2024-01-02T15:04:05+08:00\"", true, 1704179045},
      {"\"2024-01-02T07:04:05Z\"", true, 1704179045},
      {"\"\"", false, 0},
      {"null", true, -1},
      {"\"1700000000\"", false, 0},  // a quoted number is not seconds
      {"\"2024-13-02 15:04:05\"", false, 0},
      {"\"2024-01-02 15:04\"", false, 0},
  };
  // Ten digits are read as seconds and thirteen as milliseconds, so 1700000000000 gives the
  // instant 1700000000. A failed read must leave the old value, and null succeeds without changing
  // it.
  for (const auto& c : cases) {
    Time t = sentinel;
    auto st = t.UnmarshalJSON(c.raw);
    EXPECT_EQ(st.has_value(), c.ok) << c.raw;
    if (!c.ok) {
      EXPECT_TRUE(t.Equal(sentinel)) << "value changed on error: " << c.raw;
      continue;
    }
    if (c.unix < 0) EXPECT_TRUE(t.Equal(sentinel)) << c.raw;
    else EXPECT_EQ(t.Unix(), c.unix) << c.raw;
  }
}

TEST(TimeJson, NumbersAndWallTimesAreLocal) {
  Time t;
  // 1700000000 is 22:13:20 UTC on 14 November 2023; eight hours more gives 06:13:20 on the 15th.
  ASSERT_TRUE(t.UnmarshalJSON("1700000000"));
  EXPECT_EQ(t.zone(), Zone::Local());
  EXPECT_EQ(t.MarshalJSON(), "\"2023-11-15 06:13:20\"");
  ASSERT_TRUE(t.UnmarshalJSON("\"2024-01-02 15:04:05\""));
  EXPECT_EQ(t.Hour(), 15);
  EXPECT_EQ(t.Offset(), 8 * 3600);
}

TEST(TimeJson, WritesInTheValuesOwnZone) {
  EXPECT_EQ(Time().MarshalJSON(), "\"0001-01-01 00:00:00\"");
  Time utc = Time::Unix(1704179045, 0, Zone::UTC());
  EXPECT_EQ(utc.MarshalJSON(), "\"2024-01-02 07:04:05\"");
  EXPECT_EQ(utc.Local().MarshalJSON(), "\"2024-01-02 15:04:05\"");
  // 5000 ns is written as .000005 with the trailing zeros dropped, and 07:04:05 UTC less five
  // hours is 02:04:05.
  EXPECT_EQ(Time::Unix(1704179045, 5000, Zone::Fixed(-5 * 3600)).MarshalText(), "2024-01-02T02:04:05.000005-05:00");
}

// The mapping is one-way: a zero time is stored as NULL, but reading NULL is an error, not a zero
// time.
TEST(TimeDb, ZeroIsNullAndNullIsRefused) {
  EXPECT_TRUE(Time().DbValue().is_null());
  EXPECT_FALSE(Now().DbValue().is_null());
  Time t;
  auto st = t.DbScan(Value());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pkg: can not convert <nil> to timestamptz");
  st = t.DbScan(Value(std::int64_t{5}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pkg: can not convert 5 to timestamptz");
}

TEST(TimeDb, ReadsTextShapedLikeTheSample) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t unix;
    int nsec;
    int offset;
  } cases[] = {
      {"2024-01-02 15:04:05", true, 1704207845, 0, 0},  // no offset: UTC
      {"2024-01-02 15:04:05.123456", true, 1704207845, 123456000, 0},
      {"2024-01-02 15:04:05.123+08:00", true, 1704179045, 123000000, 8 * 3600},
      {"2024-01-02 15:04:05-05:30", true, 1704227645, 0, -19800},
      {"2024-01-02", true, 1704153600, 0, 0},
      {"2024/01/02 15:04:05", true, 1704207845, 0, 0},
      {"2024-01-02T15:04:05Z", false, 0, 0, 0},
      {"2024-01-02 15:04:05Z", false, 0, 0, 0},
      {"2024-01-02 15:04:05+0800", false, 0, 0, 0},
      {"2024-01", false, 0, 0, 0},
  };
  // The offset is subtracted from the wall time: 15:04:05 at +08:00 is 1704207845 - 28800 =
  // 1704179045, and -05:30 adds 19800 to give 1704227645.
  for (const auto& c : cases) {
    Time t;
    auto st = t.DbScan(Value(c.text));
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!st || !c.ok) continue;
    EXPECT_EQ(t.Unix(), c.unix) << c.text;
    EXPECT_EQ(t.Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t.Offset(), c.offset) << c.text;
  }
}

TEST(TimeDb, PatternErrorNamesThePattern) {
  EXPECT_TRUE(ParseTimeToLayout("2024-01").empty());
  Time t;
  auto st = t.DbScan(Value("2024-01"));
  ASSERT_FALSE(st);
  // No layout could be derived from this text, hence the empty brackets.
  EXPECT_EQ(st.error().message(), "pkg: can not convert 2024-01 to timestamptz layout[]");
  EXPECT_EQ(ParseTimeToLayout("2024-01-02 15:04:05.123+08:00").text(), "2006-01-02 15:04:05.000-07:00");
  EXPECT_EQ(ParseTimeToLayout("2024/01/02").text(), "2006/01/02");
}

TEST(TimeDb, DbTextReadsBack) {
  // The last case lies before the epoch: -5 s at +01:00 is the wall time 00:59:55 on 1 January
  // 1970.
  for (Time t : {Time::Unix(1704179045, 123456789, Zone::Local()), Time::Unix(1704179045, 0, Zone::UTC()),
                 Time::Unix(-5, 0, Zone::Fixed(3600))}) {
    Time back;
    ASSERT_TRUE(back.DbScan(Value(t.DbText()))) << t.DbText();
    EXPECT_TRUE(back.Equal(t)) << t.DbText();
    EXPECT_EQ(back.Offset(), t.Offset());
  }
  // A value read back in UTC is written in UTC.
  Time back;
  ASSERT_TRUE(back.DbScan(Value("2024-01-02 07:04:05")));
  EXPECT_EQ(back.MarshalJSON(), "\"2024-01-02 07:04:05\"");
}

TEST(Time, CalendarAndArithmetic) {
  Time t = Time::Date(2024, 2, 29, 23, 59, 59, 0, Zone::Local());
  EXPECT_EQ(t.DateTime(), "2024-02-29 23:59:59");
  Time n = t.Add(std::chrono::seconds(1));
  EXPECT_EQ(n.DateTime(), "2024-03-01 00:00:00");
  EXPECT_EQ(n.Sub(t), std::chrono::seconds(1));
  EXPECT_LT(t, n);
  EXPECT_EQ(Time::Date(1, 1, 1, 0, 0, 0, 0, Zone::UTC()), Time());
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(t.Weekday(), 4);  // Thursday
}

TEST(GenerateRandomString, LengthAndAlphabet) {
  EXPECT_EQ(GenerateRandomString(0), "");
  std::string s = GenerateRandomString(24);
  ASSERT_EQ(s.size(), 24u);
  // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
  for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(GenerateRandomString(24), s);
}

}  // namespace
}  // namespace orm
