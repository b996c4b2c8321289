/*
 * Checks the storage settings on their own: start defaults, masking, the JSON form and the TOML
 * release file. The file tests go from encoding to decoding in memory, then through a real write
 * and read in a temporary folder, and end with input that must be refused.
 */
#include "vidadedav/pkg/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/pkg/web/jsonx.h"

namespace storage {
namespace {

TEST(Storage, StartDefaultsFillEmptyAndOutOfRangeFields) {
  Storage s;
  // One above the upper limit, so it is replaced by 20; 300 further down is the largest value
  // kept.
  s.FragmentDurationS = 301;
  s.ApplyStartDefaults();
  EXPECT_EQ(s.Path, "./r");
  EXPECT_EQ(s.Days, 31);
  EXPECT_FLOAT_EQ(s.DiskUsageRatio, 85.95f);
  EXPECT_EQ(s.FragmentDurationS, 20);
  EXPECT_EQ(s.FragmentDurationMS(), 20000);
  EXPECT_EQ(s.Format, "mp4");
  EXPECT_EQ(s.Timeout, 30000);
  EXPECT_GE(s.Concurrency, 1);
  EXPECT_EQ(s.QueueLength, 512);
  // Retry has no start default and stays 0.
  EXPECT_EQ(s.Retry, 0);
  Storage kept{.Path = "/data", .Days = 7, .DiskUsageRatio = 50, .FragmentDurationS = 300, .Format = "ts"};
  kept.ApplyStartDefaults();
  EXPECT_EQ(kept.Path, "/data");
  EXPECT_EQ(kept.Days, 7);
  EXPECT_EQ(kept.FragmentDurationS, 300);
  EXPECT_EQ(kept.Format, "ts");
}

TEST(Storage, MaskedHidesCredentials) {
  Storage s{.Key = "AKIA123", .Secret = "topsecret", .Endpoint = "http://e"};
  Storage m = s.Masked();
  EXPECT_EQ(m.Key, "******");
  EXPECT_EQ(m.Secret, "******");
  EXPECT_EQ(m.Endpoint, "http://e");
  std::string j = jsonx::Marshal(m);
  EXPECT_EQ(j.find("topsecret"), std::string::npos);
  // An empty secret stays empty, so a masked copy still shows whether one is set.
  EXPECT_EQ(Storage{}.Masked().Secret, "");
}

TEST(Storage, JsonKeysInFieldOrder) {
  Storage s;
  EXPECT_EQ(jsonx::Marshal(s),
            R"({"path":"","days":0,"disk_usage_ratio":0,"fragment_duration_s":0,"format":"",)"
            R"("enabled_cloud_storage":false,"key":"","secret":"","endpoint":"","region":"","bucket":"",)"
            R"("timeout":0,"retry":0,"concurrency":0,"queue_length":0})");
  // Keys match without regard to case: Path and RETRY reach the fields written as path and retry.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"Path":"/x","disk_usage_ratio":90.5,"RETRY":3})", s));
  EXPECT_EQ(s.Path, "/x");
  EXPECT_FLOAT_EQ(s.DiskUsageRatio, 90.5f);
  EXPECT_EQ(s.Retry, 3);
}

TEST(ReleaseConfig, WrittenWithCommentsAndReadBack) {
  Bootstrap b;
  b.Storage.ApplyStartDefaults();
  // The quote has to be escaped on writing and restored on reading.
  b.Storage.Secret = "s\"x";
  std::string text = EncodeReleaseConfig(b);
  // Cuts just before the first key named Days, so the expected text ends with that key's two-space
  // indent.
  EXPECT_EQ(text.substr(0, text.find("Days")),
            "# 录像\n[Storage]\n  # 存储路径，支持绝对路径和相对路径\n  Path = \"./r\"\n  # 存储天数\n  ");
  EXPECT_NE(text.find("  # 存储使用率(%)\n  DiskUsageRatio = 85.95\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  # 超时时间（毫秒）\n  Timeout = 30000\n"), std::string::npos);
  auto back = DecodeReleaseConfig(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->Storage.Secret, "s\"x");
  EXPECT_FLOAT_EQ(back->Storage.DiskUsageRatio, 85.95f);
  EXPECT_EQ(back->Storage.QueueLength, 512);

  // The process id keeps runs that happen at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("vbase_release_" + std::to_string(::getpid()));
  std::string path = (dir / "configs" / "release.vaz.toml").string();
  // The configs folder does not exist yet, so this also covers making folders.
  ASSERT_TRUE(WriteReleaseConfig(path, b).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the object-store secret
  EXPECT_EQ(ReadReleaseConfig(path)->Storage.Format, "mp4");
  std::filesystem::remove_all(dir);
}

TEST(ReleaseConfig, Errors) {
  // The table header is never closed, which is a parse error rather than a wrong type.
  EXPECT_FALSE(DecodeReleaseConfig("[Storage\nPath=1").has_value());
  auto wrong = DecodeReleaseConfig("[Storage]\nDays = \"x\"\n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("Storage.Days"), std::string::npos);
  // Empty text is valid TOML without a Storage table, so the zero values come back.
  auto empty = DecodeReleaseConfig("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Storage.Days, 0);
  EXPECT_FALSE(ReadReleaseConfig("/nonexistent/release.vaz.toml").has_value());
}

}  // namespace
}  // namespace storage
