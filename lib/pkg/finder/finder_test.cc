#include "lib/pkg/finder/finder.h"

#include "lib/pkg/logger/capture.h"
#include "lib/pkg/system/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace finder {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("finder-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void Age(const fs::path& p, std::chrono::seconds age, fs::file_time_type now = fs::file_time_type::clock::now()) {
  fs::last_write_time(p, now - age);
}

// Counts finished disk-usage passes.
struct Passes {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lk(mu);
      ++n;
      cv.notify_all();
    };
  }
  bool WaitFor(int want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return n >= want; });
  }
};

TEST(Finder, NamesNeverLeaveTheRoot) {
  TempDir d;
  auto e = NewEngine((d.path / "root").string(), 1h);
  for (const char* bad : {"../x", "a/../../x", "/etc/passwd", "a/..", ".."}) {
    EXPECT_FALSE(e->WriteFile(bad, "x")) << bad;
    EXPECT_FALSE(e->ReadFile(bad)) << bad;
    EXPECT_FALSE(e->CreateFile(bad)) << bad;
    EXPECT_FALSE(e->OpenFile(bad)) << bad;
  }
  e->MkdirAll("../escaped");
  EXPECT_FALSE(fs::exists(d.path / "escaped"));
  EXPECT_FALSE(fs::exists(d.path / "x"));
  EXPECT_EQ(e->Resolve("./a//b/./c.txt").value(), (d.path / "root" / "a/b/c.txt").string());
  e->Close();
}

// Links planted in the folder lead nowhere: not to a file outside, not through a folder link,
// not even to a file inside; a FIFO does not hold the caller.
TEST(Finder, OpenRegularFollowsNoLink) {
  TempDir d;
  auto e = NewEngine((d.path / "root").string(), 1h);
  ASSERT_TRUE(e->MkdirAll("sub").WriteFile("sub/in.log", "inside"));
  { std::ofstream(d.path / "config.toml") << "secret"; }
  fs::create_symlink(d.path / "config.toml", d.path / "root" / "out.log");
  fs::create_symlink(d.path, d.path / "root" / "up");
  fs::create_symlink("sub/in.log", d.path / "root" / "alias.log");
  ASSERT_EQ(::mkfifo((d.path / "root" / "pipe.log").c_str(), 0600), 0);
  auto ok = e->OpenRegular("sub/in.log");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->second, 6);
  EXPECT_EQ(ok->first.Read(100).value(), "inside");
  for (const char* bad : {"out.log", "up/config.toml", "alias.log", "pipe.log", "sub", "missing.log", "../config.toml",
                          "sub/../../config.toml"}) {
    auto r = e->OpenRegular(bad);
    EXPECT_FALSE(r) << bad;
    auto below = OpenBelow((d.path / "root").string(), bad);
    EXPECT_FALSE(below) << bad;
  }
  e->Close();
}

TEST(Finder, FileOperations) {
  TempDir d;
  auto e = NewEngine((d.path / "store").string(), 1h);
  EXPECT_EQ(e->ReadFile("").error(), "文件不存在");
  e->MkdirAll("snaps/dev1");
  ASSERT_TRUE(e->WriteFile("snaps/dev1/ch1.jpg", "JPEG"));
  EXPECT_EQ(fs::status(d.path / "store/snaps/dev1/ch1.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(e->ReadFile("snaps/dev1/ch1.jpg").value(), "JPEG");
  {
    auto f = e->CreateFile("out.bin");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("abc"));
  }
  auto f = e->OpenFile("out.bin");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Read(10).value(), "abc");
  EXPECT_FALSE(f->Write("x"));  // read only

  auto tag = e->FindFile("ch1.jpg");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->Name, "ch1.jpg");
  EXPECT_EQ(tag->Data, "JPEG");
  EXPECT_TRUE(tag->Path.empty());
  auto info = e->FindFileInfo("1.jpg");  // a suffix, not a whole element
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Path, (d.path / "store/snaps/dev1/ch1.jpg").string());
  EXPECT_TRUE(info->Data.empty());
  auto none = e->FindFile("nothing.jpg");
  EXPECT_EQ(none.error(), kEOF);
  e->Close();
  // After Close the file operations still work.
  EXPECT_TRUE(e->WriteFile("late.txt", "ok"));
}

TEST(Finder, SweepRemovesOnlyFilesOlderThanTheLifetime) {
  TempDir d;
  auto clock = std::make_shared<conc::FakeClock>();
  auto e = NewEngine(d.path.string(), 1h, {clock, nullptr});
  fs::create_directories(d.path / "sub/empty");
  for (const char* n : {"old", "sub/old", "young", "edge"}) std::ofstream(d.path / n) << n;
  // Ages against the fake clock's wall time, which the sweep reads.
  auto wall = clock->WallNow() + 10min;  // where the clock will be at the first sweep
  auto to_file = [&](std::chrono::system_clock::time_point t) {
    return std::chrono::time_point_cast<fs::file_time_type::duration>(fs::file_time_type::clock::from_sys(t));
  };
  fs::last_write_time(d.path / "old", to_file(wall - 2h));
  fs::last_write_time(d.path / "sub/old", to_file(wall - 61min));
  fs::last_write_time(d.path / "young", to_file(wall - 10min));
  fs::last_write_time(d.path / "edge", to_file(wall - 1h));  // exactly the lifetime: stays

  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(9min);
  EXPECT_TRUE(fs::exists(d.path / "old"));  // no sweep before the period
  clock->Advance(1min);
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the sweep ran and re-armed
  EXPECT_FALSE(fs::exists(d.path / "old"));
  EXPECT_FALSE(fs::exists(d.path / "sub/old"));
  EXPECT_TRUE(fs::exists(d.path / "young"));
  EXPECT_TRUE(fs::exists(d.path / "edge"));
  EXPECT_TRUE(fs::exists(d.path / "sub/empty"));  // folders stay

  e->SetExpire(0ns);
  e->Sweep();
  EXPECT_TRUE(fs::is_empty(d.path / "sub/empty"));
  EXPECT_FALSE(fs::exists(d.path / "young"));
  e->Close();
}

TEST(Finder, GuardBelowTheLimitDeletesNothingAndRequestsMerge) {
  TempDir d;
  Passes passes;
  auto e = NewEngine(d.path.string(), 1h, {nullptr, passes.hook()});
  e->SetDiskUsagePercentLimit(101.0f);  // never reached
  for (int i = 0; i < 3; ++i) std::ofstream(d.path / std::to_string(i)) << i;
  for (int i = 0; i < 10; ++i) e->OverWrite(0);
  ASSERT_TRUE(passes.WaitFor(1));
  e->Close();  // stops the guard; a merged request may or may not have run
  EXPECT_LE(passes.n, 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 3);
}

TEST(Finder, GuardAtTheLimitDeletesInStepsUntilTheListRunsOut) {
  TempDir d;
  Passes passes;
  auto e = NewEngine(d.path.string(), 1h, {nullptr, passes.hook()});
  e->SetDiskUsagePercentLimit(0.0f);  // usage is always at or above 0
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 12; ++i) {
    std::ofstream(d.path / ("f" + std::to_string(i))) << i;
    Age(d.path / ("f" + std::to_string(i)), std::chrono::seconds(100 - i), now);
  }
  e->OverWrite(0);
  ASSERT_TRUE(passes.WaitFor(1));
  EXPECT_TRUE(fs::is_empty(d.path));
  e->Close();
}

// A small tmpfs of our own: the limit is crossed for real and the oldest files go first.
TEST(Finder, GuardOnASmallTmpfsRemovesTheOldestFirst) {
  TempDir d;
  fs::path mnt = d.path / "mnt";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  {
    Passes passes;
    auto e = NewEngine(mnt.string(), 24h, {nullptr, passes.hook()});
    e->SetDiskUsagePercentLimit(50.0f).SetDeleteElements(1);
    auto now = fs::file_time_type::clock::now();
    std::string chunk(100 * 1024, 'x');
    for (int i = 0; i < 8; ++i) {  // about 80% of 1 MiB
      auto p = mnt / ("seg" + std::to_string(i) + ".ts");
      std::ofstream(p) << chunk;
      Age(p, std::chrono::seconds(1000 - i * 10), now);  // seg0 oldest
    }
    e->OverWrite(0);
    ASSERT_TRUE(passes.WaitFor(1));
    e->Close();
    std::vector<bool> left;
    for (int i = 0; i < 8; ++i) left.push_back(fs::exists(mnt / ("seg" + std::to_string(i) + ".ts")));
    // Some of the oldest are gone, the newest stay, and no newer file went before an older one.
    EXPECT_FALSE(left[0]);
    EXPECT_TRUE(left[7]);
    for (int i = 1; i < 8; ++i) EXPECT_TRUE(!left[i - 1] || left[i]) << i;
    auto usage = sys::DiskUsagePercent(mnt.string());
    ASSERT_TRUE(usage);
    EXPECT_LT(*usage, 50.0);
  }
  ::umount2(mnt.c_str(), MNT_DETACH);
}

// A recording store's worth of segments: one pass at the limit removes all 100,000 in steps
// of five, each step costing only its own files (a pass that copied the rest of its list at
// every step would do 20,000 copies of up to 100,000 entries here). bench/finder measures it.
TEST(Finder, GuardPassOverAHundredThousandFiles) {
  TempDir d;
  fs::path mnt = d.path / "mnt";
  fs::create_directories(mnt);
  bool mounted = ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64m,nr_inodes=200k") == 0;
  constexpr int kFiles = 100000;
  for (int i = 0; i < kFiles; ++i) {
    fs::path day = mnt / ("day" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(day);
    int fd = ::open((day / (std::to_string(i) + ".ts")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto logs = std::make_shared<slog::CaptureHandler>();
  slog::Logger saved = slog::Default();
  slog::SetDefault(slog::Logger(logs));
  {
    auto e = NewEngine(mnt.string(), 24h);
    e->SetDiskUsagePercentLimit(0.0f);  // always reached: the list runs out first
    e->DiskUsagePass();
    e->Close();
  }
  slog::SetDefault(saved);
  // One line per step ("删除旧文件"), no failed removal ("文件删除失败").
  EXPECT_EQ(std::count_if(logs->lines.begin(), logs->lines.end(),
                          [](const std::string& l) { return l.starts_with("删除旧文件 "); }),
            kFiles / 5);
  EXPECT_EQ(logs->lines.size(), static_cast<std::size_t>(kFiles / 5));
  auto left = sys::GlobFiles(mnt.string());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace finder
