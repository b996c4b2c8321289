/*
 * Runs the index against real folders in a temporary directory, covering range listings, the
 * day-folder cache, month strings and start parsing. The fixture gives each test an empty root and
 * an empty cache, and its helpers create segment files named by start and duration. Cache tests
 * set folder mtimes into the past, since a folder changed within the last second is walked on each
 * use, and then compare the index counters before and after a listing to see whether it walked.
 */
#include "lib/recording/cloud/index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>

namespace cloud {
namespace {

namespace fs = std::filesystem;

// Builds instants from local wall-clock time, as day folders are named by local date; the
// expectations then do not depend on the machine's time zone.
int64_t LocalMs(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

// The index is shared by the whole process, so SetUp clears it as well as the disk: a new folder
// may get the inode number of a deleted one.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("rec_index_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ResetDefaultIndex();
  }
  void TearDown() override { fs::remove_all(root_); }

  // A segment file of the channel d1/c1 starting at ms, in the day folder of its start.
  std::string Seg(int64_t ms, int64_t dur, const std::string& ext = "mp4") {
    std::string name = std::to_string(ms) + "-" + std::to_string(dur) + "." + ext;
    Touch(DayOf(ms), name);
    return "d1/c1/" + DayOf(ms) + "/" + name;
  }
  // The content does not matter, as the index goes by names. Creating the file also moves the
  // folder's mtime to now, which tests of the cache rely on.
  void Touch(const std::string& day, const std::string& name) {
    fs::create_directories(root_ / "d1" / "c1" / day);
    std::ofstream(root_ / "d1" / "c1" / day / name) << "x";
  }
  // Puts the folder's mtime in the past so the index trusts its cached listing.
  void Age(const std::string& day) {
    // 60 s is well beyond the one second the index waits for an mtime to settle.
    timespec ts[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    ::utimensat(AT_FDCWD, (root_ / "d1" / "c1" / day).c_str(), ts, 0);
  }
  File Chan() const { return File{"d1", "c1", root_.string(), ""}; }

  fs::path root_;
};

TEST_F(IndexTest, RangeTakesTheRunningSegmentAndBothEnds) {
  const int64_t t = LocalMs(2026, 3, 5, 10, 0, 0);
  std::string at20 = Seg(t - 20'000, 20'000);
  // The lead is strict: 30,000 ms before start is not less than kLeadMs, while the 20,000 ms of
  // the segment above is.
  Seg(t - 30'000, 10'000);  // starts 30 s before: not running at the start
  std::string first = Seg(t, 4000);
  std::string atEnd = Seg(t + 60'000, 4000);
  // One millisecond past the end, next to the segment exactly at the end, which is listed.
  Seg(t + 60'001, 4000);
  Touch(DayOf(t), "short.mp4");                  // 12 characters or fewer: no segment
  Touch(DayOf(t), std::to_string(t) + "-1-2.ts");  // two hyphens: logged and skipped
  auto got = Chan().GetTsListByDay(t, t + 60'000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{at20, first, atEnd}));
}

// The folder gives names in hash order; the listing is in name order, also for names of other
// lengths and start forms and for names alike in their first 16 bytes.
TEST_F(IndexTest, DayFolderListsInNameOrder) {
  const int64_t t = LocalMs(2026, 3, 5, 10, 0, 0);
  // The same instant in seconds and in ms. The 10-digit name sorts before the 13-digit ones
  // because its hyphen is smaller than a digit.
  const std::string ms = std::to_string(t), s = std::to_string(t / 1000);
  std::vector<std::string> names = {
      ms + "-4000.mp4",  ms + "-40000.mp4", ms + "-4000.m4s", s + "-4000.mp4",
      "20260305100000-4000.mp4", std::to_string(t + 1) + "-4000.mp4", std::to_string(t + 10'000) + "-4000.ts"};
  std::vector<std::string> want;
  for (const auto& n : names) {
    Touch(DayOf(t), n);
    want.push_back("d1/c1/" + DayOf(t) + "/" + n);
  }
  // Sorting whole paths gives name order, as they share the device, channel and day.
  std::sort(want.begin(), want.end());
  auto got = Chan().GetTsListByDay(t, t + 60'000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, want);
}

TEST_F(IndexTest, RangeAfterMidnightTakesYesterdaysLastSegmentOnce) {
  const int64_t midnight = LocalMs(2026, 3, 6, 0, 0, 0);
  Seg(midnight - 60'000, 4000);
  // No start lies in the last ten seconds of the day, so the second window, 23:59:40 to 23:59:49,
  // finds this one. It ends at 00:00:05, on the first day of the range, and is listed.
  std::string across = Seg(midnight - 15'000, 20'000);  // 23:59:45 for 20 s
  // It starts 2 s after the range does, so no segment of today covers the start and yesterday's
  // folder is asked.
  std::string today = Seg(midnight + 12'000, 4000);
  auto got = Chan().GetTsListByDay(midnight + 10'000, midnight + 300'000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{across, today}));

  // One that ended before midnight is not listed.
  fs::remove_all(root_ / "d1");
  ResetDefaultIndex();
  // Ends at 23:59:50, still on the earlier day, so nothing is taken from yesterday.
  Seg(midnight - 15'000, 5000);
  today = Seg(midnight + 12'000, 4000);
  got = Chan().GetTsListByDay(midnight + 10'000, midnight + 300'000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{today}));
}

// The range runs over three days and the middle one has no folder, which is passed over without an
// error. DateRange gets its ends reversed and still counts upwards.
TEST_F(IndexTest, DaysInDateOrderAndMissingDaysAddNothing) {
  const int64_t d1 = LocalMs(2026, 3, 5, 12, 0, 0);
  const int64_t d3 = LocalMs(2026, 3, 7, 12, 0, 0);
  std::string a = Seg(d1, 4000), c = Seg(d3, 4000);
  auto got = Chan().GetTsListByDay(d1 - 3600'000, d3 + 3600'000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{a, c}));
  EXPECT_EQ(DateRange(std::chrono::system_clock::time_point(std::chrono::milliseconds(d3)),
                      std::chrono::system_clock::time_point(std::chrono::milliseconds(d1))),
            (std::vector<std::string>{"20260305", "20260306", "20260307"}));
}

TEST_F(IndexTest, CacheFollowsNewSegmentsAndRetentionDeletes) {
  const int64_t t = LocalMs(2026, 3, 5, 10, 0, 0);
  std::string a = Seg(t, 4000), b = Seg(t + 4000, 4000);
  const std::string day = DayOf(t);
  // Without this the first listing would not be settled, and the second would walk again instead
  // of being a hit.
  Age(day);
  File f = Chan();
  ASSERT_EQ(f.GetTsListByDay(t, t + 3600'000)->size(), 2u);
  auto s0 = DefaultIndexStats();
  ASSERT_EQ(f.GetTsListByDay(t, t + 3600'000)->size(), 2u);
  // The range lies within one day and starts far from midnight, so one listing asks the cache
  // exactly once.
  EXPECT_EQ(DefaultIndexStats().hits, s0.hits + 1) << "an unchanged folder is not walked again";

  // The recorder adds a segment: seen at once, even within the folder's mtime tick.
  std::string c = Seg(t + 8000, 4000);
  EXPECT_EQ(*f.GetTsListByDay(t, t + 3600'000), (std::vector<std::string>{a, b, c}));
  // The listing before was made within a second of the last change and is not trusted, so this
  // file shows even if the mtime did not move on.
  std::string d = Seg(t + 12'000, 4000);
  EXPECT_EQ(f.GetTsListByDay(t, t + 3600'000)->size(), 4u);

  // Retention removes the oldest; the folder itself goes and comes back.
  fs::remove(root_ / a);
  // A delete changes the folder's mtime just as an addition does, so the cached names are not
  // used.
  EXPECT_EQ(*f.GetTsListByDay(t, t + 3600'000), (std::vector<std::string>{b, c, d}));
  fs::remove_all(root_ / "d1" / "c1" / day);
  EXPECT_TRUE(f.GetTsListByDay(t, t + 3600'000)->empty());
  std::string e = Seg(t + 20'000, 4000);
  EXPECT_EQ(*f.GetTsListByDay(t, t + 3600'000), (std::vector<std::string>{e}));
}

// The recorder's path into a day folder: written beside it, the folder's mtime taken, renamed
// in, the index told.
TEST_F(IndexTest, ToldSegmentsAreTakenInPlaceUntoldChangesStillShow) {
  const int64_t t = LocalMs(2026, 3, 5, 10, 0, 0);
  const std::string day = DayOf(t);
  const fs::path dayDir = root_ / "d1" / "c1" / day;
  // The file is written in the channel folder, so the rename is the only step that touches the day
  // folder's mtime. A before of 0 means measure it now; another value is passed on as the caller's
  // claim.
  auto move = [&](int64_t ms, bool tell, int64_t before = 0) {
    std::string name = std::to_string(ms) + "-4000.mp4";
    std::ofstream(root_ / "d1" / "c1" / name) << "x";
    if (before == 0) before = DayFolderMtime(dayDir.string());
    fs::rename(root_ / "d1" / "c1" / name, dayDir / name);
    if (tell) SegmentAdded(dayDir.string(), name, before);
    return "d1/c1/" + day + "/" + name;
  };
  // Another program's change, its mtime apart from the told one's.
  auto copyIn = [&](int64_t ms) {
    std::string p = Seg(ms, 4000);
    // 30 s back, where Age uses 60, so the mtime differs from the cached one and the copy is
    // noticed.
    timespec ts[2] = {{std::time(nullptr) - 30, 0}, {std::time(nullptr) - 30, 0}};
    ::utimensat(AT_FDCWD, dayDir.c_str(), ts, 0);
    return p;
  };
  using Paths = std::vector<std::string>;
  // The cases run in order on one folder and each builds on the files of those before. Inside a
  // braced list the calls run from left to right, so "told after an untold copy" really copies
  // first, and its move then measures an mtime the cache does not know.
  struct Case {
    const char* what;
    std::function<Paths()> change;  // the paths it adds
    bool walked;                    // the next listing reads the folder again
  } cases[] = {
      {"told move", [&] { return Paths{move(t + 8000, true)}; }, false},
      {"second told move", [&] { return Paths{move(t + 12'000, true)}; }, false},
      {"move not told", [&] { return Paths{move(t + 16'000, false)}; }, true},
      {"told after an untold copy", [&] { return Paths{copyIn(t + 20'000), move(t + 24'000, true)}; }, true},
      {"told with a stale mtime", [&] { return Paths{move(t + 28'000, true, 1)}; }, true},
      {"copied in after a told move", [&] { return Paths{move(t + 32'000, true), copyIn(t + 36'000)}; }, true},
      {"told name already listed",
       [&] {
         // The name is found in the listing, so its entries stay the same and no walk follows.
         SegmentAdded(dayDir.string(), std::to_string(t) + "-4000.mp4", DayFolderMtime(dayDir.string()));
         return Paths{};
       },
       false},
      {"told name that is no segment",
       [&] {
         // Nine characters are below the minimum length, so the report is dropped before the cache
         // is looked at.
         SegmentAdded(dayDir.string(), "short.mp4", DayFolderMtime(dayDir.string()));
         return Paths{};
       },
       false},
  };
  std::vector<std::string> want{Seg(t, 4000), Seg(t + 4000, 4000)};
  Age(day);
  File f = Chan();
  ASSERT_EQ(*f.GetTsListByDay(t, t + 3600'000), want);
  for (const auto& c : cases) {
    for (auto& p : c.change()) want.push_back(std::move(p));
    std::sort(want.begin(), want.end());
    // Taken after the change and before the listing, so the difference counts the walks of that
    // listing alone.
    auto before = DefaultIndexStats();
    EXPECT_EQ(*f.GetTsListByDay(t, t + 3600'000), want) << c.what;
    EXPECT_EQ(DefaultIndexStats().scans - before.scans, c.walked ? 1u : 0u) << c.what;
    // The listing that follows is then cached as settled, so the next case starts from one the
    // index trusts. Otherwise a told move would find nothing to extend.
    Age(day);  // the walk's listing settles
    (void)f.GetTsListByDay(t, t + 3600'000);
  }
  // A told folder that is not cached is left to its first listing.
  ResetDefaultIndex();
  // After the reset there is no slot to extend: the told counter stays put and the listing finds
  // the file by walking.
  auto before = DefaultIndexStats();
  want.push_back(move(t + 40'000, true));
  EXPECT_EQ(DefaultIndexStats().told, before.told);
  EXPECT_EQ(*f.GetTsListByDay(t, t + 3600'000), want);
}

TEST_F(IndexTest, RefusesBadNamesLinksOutAndBadSpans) {
  const int64_t t = LocalMs(2026, 3, 5, 10, 0, 0);
  Seg(t, 4000);
  // These are refused with an error before a folder is opened, whether given as device or as
  // channel.
  for (const char* bad : {"", ".", "..", "a/b", "../d1", "/etc"}) {
    EXPECT_FALSE((File{bad, "c1", root_.string(), ""}.GetTsListByDay(t, t + 1000))) << bad;
    EXPECT_FALSE((File{"d1", bad, root_.string(), ""}.GetTsListByDay(t, t + 1000))) << bad;
    EXPECT_FALSE((File{"d1", bad, root_.string(), ""}.GetRecordByMonth("202603"))) << bad;
  }
  // A device folder that is a link to recordings elsewhere is not followed.
  fs::path outside = root_.string() + "_outside";
  fs::create_directories(outside / "c1" / DayOf(t));
  std::ofstream(outside / "c1" / DayOf(t) / (std::to_string(t) + "-4000.mp4")) << "x";
  fs::create_directory_symlink(outside, root_ / "lnk");
  // A link gives an empty success, not an error: the folder does not open, which counts as having
  // no recordings. The month string is all zeros for the same reason.
  auto viaLink = File{"lnk", "c1", root_.string(), ""}.GetTsListByDay(t, t + 1000);
  ASSERT_TRUE(viaLink);
  EXPECT_TRUE(viaLink->empty());
  EXPECT_EQ(*(File{"lnk", "c1", root_.string(), ""}.GetRecordByMonth("202603")), std::string(31, '0'));
  fs::remove_all(outside);

  auto reversed = Chan().GetTsListByDay(t + 1000, t);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error(), kErrSpanReversed);
  // One millisecond over the limit is refused, while the last check below shows that exactly seven
  // days pass.
  auto tooLong = Chan().GetTsListByDay(t, t + kMaxSpanMs + 1);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error(), kErrSpanTooLong);
  EXPECT_TRUE(Chan().GetTsListByDay(t, t + kMaxSpanMs));
}

TEST_F(IndexTest, MonthString) {
  Seg(LocalMs(2024, 2, 3, 10, 0, 0), 4000);
  // The folder exists and gets only a name of five characters, so 29 February must still read 0.
  fs::create_directories(root_ / "d1" / "c1" / "20240229");  // emptied by the retention
  Touch("20240229", "x.mp4");                                 // and a name too short for a segment
  // The length follows the calendar: 29 days in February 2000, 28 in 2100. Month 13 and letters in
  // place of the month give an empty string, not an error.
  struct Case {
    const char* month;
    std::string want;
  } cases[] = {
      {"202402", "001" + std::string(26, '0')},
      {"210002", std::string(28, '0')},
      {"200002", std::string(29, '0')},
      {"202404", std::string(30, '0')},
      {"202413", ""},
      {"2024ab", ""},
  };
  for (const auto& c : cases) {
    auto got = Chan().GetRecordByMonth(c.month);
    ASSERT_TRUE(got) << c.month;
    EXPECT_EQ(*got, c.want) << c.month;
  }
  // Errors are kept for a text that is not six characters long and, below, for a year that is no
  // number.
  auto bad = Chan().GetRecordByMonth("20240");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kErrMonth);
  EXPECT_FALSE(Chan().GetRecordByMonth("abcd02"));
  // A device without a folder still gets one zero per day, 29 in this leap year.
  EXPECT_EQ(*(File{"none", "c1", root_.string(), ""}.GetRecordByMonth("202402")), std::string(29, '0'));
}

TEST(ParseStart, Forms) {
  // The refused texts cover a date that does not exist, month 13, lengths of 9 and 11 digits, and
  // two 10-character texts that hold a sign or a letter, which the length test alone would let
  // through.
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"1700000000", true, 1700000000000},
      {"1700000000123", true, 1700000000123},
      {"20260305100000", true, LocalMs(2026, 3, 5, 10, 0, 0)},
      {"20260230100000", false, 0},  // 30 February
      {"20261305100000", false, 0},
      {"170000000", false, 0},
      {"17000000001", false, 0},
      {"-700000000", false, 0},
      {"17000000x0", false, 0},
  };
  for (const auto& c : cases) {
    auto got = parseStart(c.text);
    EXPECT_EQ(bool(got), c.ok) << c.text;
    if (got && c.ok) EXPECT_EQ(*got, c.want) << c.text;
    // The error must repeat the text it refused.
    if (!got) EXPECT_EQ(got.error(), std::string("起始时间格式错误:time = ") + c.text);
  }
}

}  // namespace
}  // namespace cloud
