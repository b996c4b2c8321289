#include <sys/mount.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "lib/pkg/finder/finder.h"
#include "lib/recording/cloud/index.h"
#include "vidadedav/pkg/storage/storage.h"

namespace {

namespace fs = std::filesystem;

// What the stream server starts its recording store with (start.cc: kStorageDeleteElements).
constexpr int kDeleteElements = 3;

struct Layout {
  fs::path root;
  int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000;
  // A 4 s segment of d1/c1 that started ageDays ago, its mtime when it was closed.
  fs::path Seg(double ageDays, size_t bytes = 1) {
    int64_t start = now - static_cast<int64_t>(ageDays * 86'400'000);
    fs::path day = root / "d1" / "c1" / cloud::DayOf(start);
    fs::create_directories(day);
    fs::path p = day / (std::to_string(start) + "-4000.mp4");
    std::ofstream(p) << std::string(bytes, 'x');
    fs::last_write_time(p, fs::file_time_type::clock::now() -
                               std::chrono::milliseconds(static_cast<int64_t>(ageDays * 86'400'000) - 4000));
    return p;
  }
  cloud::File Chan() const { return {"d1", "c1", root.string(), ""}; }
};

fs::path TempRoot(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

TEST(Retention, SegmentsPastTheShippedDaysGoAndTheIndexFollows) {
  storage::Storage s;
  s.ApplyStartDefaults();
  ASSERT_EQ(s.Days, 31);
  Layout l{TempRoot("rec_retention")};
  fs::path old1 = l.Seg(40), old2 = l.Seg(31.5), kept = l.Seg(30), fresh = l.Seg(0.01);
  const int64_t from = l.now - 41 * int64_t{86'400'000};
  // Listed in spans of the longest range one request may ask for.
  auto listAll = [&] {
    std::vector<std::string> all;
    for (int64_t a = from; a < l.now; a += cloud::kMaxSpanMs) {
      auto part = l.Chan().GetTsListByDay(a, std::min(a + cloud::kMaxSpanMs - 1, l.now));
      EXPECT_TRUE(part) << part.error();
      if (part) all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  };
  ASSERT_EQ(listAll().size(), 4u);

  auto e = finder::NewEngine(l.root.string(), std::chrono::hours(24) * s.Days);
  e->Sweep();
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(listAll().size(), 2u);
  // The emptied day folders stay on disk but are no recording days in the month string.
  std::string month = cloud::DayOf(l.now - 40 * int64_t{86'400'000}).substr(0, 6);
  std::string day = cloud::DayOf(l.now - 40 * int64_t{86'400'000}).substr(6);
  EXPECT_TRUE(fs::is_directory(old1.parent_path()));
  EXPECT_EQ((*l.Chan().GetRecordByMonth(month))[static_cast<size_t>(std::stoi(day) - 1)], '0');
  e->Close();
  fs::remove_all(l.root);
}

TEST(Retention, DiskGuardAtTheShippedLimitRemovesTheOldestFirst) {
  storage::Storage s;
  s.ApplyStartDefaults();
  fs::path base = TempRoot("rec_guard");
  fs::path mnt = base / "mnt";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  {
    Layout l{mnt};
    std::vector<fs::path> segs;
    for (int i = 0; i < 19; ++i) segs.push_back(l.Seg(5.0 - i * 0.1, 100 * 1024));  // ~93% of 2 MiB, oldest first
    auto e = finder::NewEngine(mnt.string(), std::chrono::hours(24) * s.Days);
    e->SetDiskUsagePercentLimit(s.DiskUsageRatio).SetDeleteElements(kDeleteElements);
    e->DiskUsagePass();
    e->Close();
    std::vector<bool> left;
    for (const auto& p : segs) left.push_back(fs::exists(p));
    EXPECT_FALSE(left.front());
    EXPECT_TRUE(left.back());
    for (size_t i = 1; i < left.size(); ++i) EXPECT_TRUE(!left[i - 1] || left[i]) << i;
    // The index lists what is left, in order.
    auto listed = l.Chan().GetTsListByDay(l.now - 6 * int64_t{86'400'000}, l.now);
    ASSERT_TRUE(listed);
    size_t kept = static_cast<size_t>(std::count(left.begin(), left.end(), true));
    ASSERT_EQ(listed->size(), kept);
    EXPECT_EQ(fs::path(listed->back()).filename(), segs.back().filename());
  }
  ::umount2(mnt.c_str(), MNT_DETACH);
  fs::remove_all(base);
}

}  // namespace
