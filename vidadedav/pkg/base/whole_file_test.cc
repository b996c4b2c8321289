#include "vidadedav/pkg/base/whole_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "vidadedav/pkg/base/failure_log.h"
#include "vidadedav/pkg/base/testing/size_limit.h"

namespace base {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes readAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A unit refused part way leaves nothing of itself; the units after it follow the last whole
// one once the disk takes them again. Refused at its first byte, it leaves the file as it was.
TEST(WholeUnitFile, RefusedUnitLeavesNoPartBehind) {
  const auto path = std::filesystem::temp_directory_path() / ("whole_" + std::to_string(::getpid()));
  const Bytes a(100, 0xAA), b(300, 0xBB), c(50, 0xCC);
  for (size_t room : {size_t{150}, size_t{0}}) {
    SCOPED_TRACE(room);
    WholeUnitFile f;
    ASSERT_EQ(f.Create(path.string()), "");
    ASSERT_EQ(f.Write(a), "");
    {
      testing::SizeLimit limit(a.size() + room);
      const std::string e = f.Write(b);
      EXPECT_EQ(e.rfind("write " + path.string() + ": ", 0), 0u) << e;
      EXPECT_EQ(std::filesystem::file_size(path), a.size());
    }
    EXPECT_TRUE(f.IsOpen());
    ASSERT_EQ(f.Write(c), "");
    ASSERT_EQ(f.Close(), "");
    Bytes want = a;
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(readAll(path), want);
  }
  std::filesystem::remove(path);
}

TEST(WholeUnitFile, CreateTruncatesAndReportsFailures) {
  const auto path = std::filesystem::temp_directory_path() / ("whole_t_" + std::to_string(::getpid()));
  WholeUnitFile f;
  EXPECT_EQ(f.Close(), "");
  ASSERT_EQ(f.Create(path.string()), "");
  ASSERT_EQ(f.Write(Bytes(10, 1)), "");
  ASSERT_EQ(f.Create(path.string()), "");
  ASSERT_EQ(f.Write(Bytes(3, 2)), "");
  ASSERT_EQ(f.Close(), "");
  EXPECT_EQ(readAll(path), Bytes(3, 2));
  EXPECT_EQ(f.Create("/nonexistent-dir/x").rfind("open /nonexistent-dir/x: ", 0), 0u);
  EXPECT_FALSE(f.IsOpen());
  std::filesystem::remove(path);
}

// A full disk refuses every unit: the log gets the first failure, the recovery, the next
// failure, and a new file starts good.
TEST(FailureLog, OncePerFileAndStateChange) {
  auto path = std::filesystem::temp_directory_path() / ("failure_log_" + std::to_string(::getpid()));
  WholeUnitFile f;
  FailureLog fl;
  ASSERT_EQ(f.Create(path.string()), "");
  std::vector<FailureLog::Change> seen;
  auto write = [&](int n) {
    for (int i = 0; i < n; ++i)
      if (auto c = fl.Note(!f.Write(Bytes(100, 1)).empty()); c != FailureLog::kNone) seen.push_back(c);
  };
  write(3);
  {
    testing::SizeLimit full(300);
    write(50);
  }
  write(3);
  {
    testing::SizeLimit full(600);
    write(50);
  }
  EXPECT_EQ(seen, (std::vector<FailureLog::Change>{FailureLog::kFailing, FailureLog::kRecovered, FailureLog::kFailing}));
  fl.Reset();  // the next file
  EXPECT_EQ(fl.Note(true), FailureLog::kFailing);
  f.Close();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace base
