#include "vidadedav/pkg/hls/file_layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/fmp4/peer.h"

namespace hls {
namespace {

std::string Text(const filesystemlayer::ReadResult& r) {
  return std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size());
}
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class FileLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetFileLayersForTesting(); }
  void TearDown() override { ResetFileLayersForTesting(); }
  fmp4peer::TempDir dir_;
};

TEST_F(FileLayerTest, TargetDurationPatch) {
  struct Case {
    std::string in;
    int target;
    std::string want;
    bool fails;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.000,\na.ts\n", 5, "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:3.000,\na.ts\n", false},
      {"#EXT-X-TARGETDURATION:3\n", 2, "#EXT-X-TARGETDURATION:3\n", false},
      {"#EXT-X-TARGETDURATION:3\n", 3, "#EXT-X-TARGETDURATION:3\n", false},
      {"#EXTM3U\n", 5, "#EXTM3U\n", true},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:3", 5, "#EXTM3U\n#EXT-X-TARGETDURATION:3", true},
      {"#EXT-X-TARGETDURATION:3.5\n", 5, "#EXT-X-TARGETDURATION:3.5\n", true},
  };
  for (const auto& c : cases) {
    auto [out, err] = updateTargetDurationInM3u8(c.in, c.target);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.in;
  }
  auto [out, err] = updateTargetDurationInM3u8("#EXTM3U\n", 5);
  EXPECT_TRUE(err.Is(ErrHls));
  EXPECT_EQ(err.Text().substr(0, 13), "vaz.hls: fxxk");
}

TEST_F(FileLayerTest, OnlyTheFirstSwitchCounts) {
  SetUseMemoryAsDiskFlag(true, false, false);
  EXPECT_EQ(SegmentLayer().Type(), filesystemlayer::FslTypeMemory);
  EXPECT_EQ(PlaylistLayer().Type(), filesystemlayer::FslTypeDisk);
  SetUseMemoryAsDiskFlag(false, true, true);
  EXPECT_EQ(SegmentLayer().Type(), filesystemlayer::FslTypeMemory);
  EXPECT_EQ(PlaylistLayer().Type(), filesystemlayer::FslTypeDisk);
}

TEST_F(FileLayerTest, ReadFileByTypeAndRemoveAllOfBothLayers) {
  SetUseMemoryAsDiskFlag(true, false, false);
  std::string folder = dir_ / "dev/ch";
  ASSERT_FALSE(PlaylistLayer().MkdirAll(folder, 0777));
  std::string p = folder + "/ts-playlist.m3u8";
  ASSERT_FALSE(SegmentLayer().WriteFile(p, Bytes("segment layer"), 0666));
  ASSERT_FALSE(writeM3u8File(std::string_view("playlist layer"), p, p + ".bak"));
  ASSERT_FALSE(SegmentLayer().WriteFile(folder + "/a.ts", Bytes("ts"), 0666));
  EXPECT_EQ(Text(ReadFile(p, "m3u8")), "playlist layer");
  EXPECT_EQ(Text(ReadFile(p, "ts")), "segment layer");
  EXPECT_FALSE(std::filesystem::exists(p + ".bak"));

  EXPECT_FALSE(RemoveAll(dir_ / "dev"));
  EXPECT_TRUE(ReadFile(p, "m3u8").err);
  EXPECT_TRUE(ReadFile(folder + "/a.ts", "ts").err.Is(filesystemlayer::ErrNotFound));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(FileLayerTest, FailedBakWriteKeepsThePlaylist) {
  std::string p = dir_ / "ts-playlist.m3u8";
  ASSERT_FALSE(writeM3u8File(std::string_view("old"), p, p + ".bak"));
  // A folder where the .bak file should go makes the write fail.
  std::filesystem::create_directory(p + ".bak");
  EXPECT_TRUE(writeM3u8File(std::string_view("new"), p, p + ".bak"));
  EXPECT_EQ(Text(ReadFile(p, "m3u8")), "old");
}

TEST_F(FileLayerTest, FragmentWritesThroughItsBufferAndReportsFailures) {
  std::string p = dir_ / "a.ts";
  Fragment f;
  ASSERT_FALSE(f.OpenFile(p));
  std::vector<uint8_t> big(Fragment::kBufSize + 10, 0x47);
  EXPECT_FALSE(f.WriteFile(Bytes("head")));
  EXPECT_FALSE(f.WriteFile(big));
  EXPECT_FALSE(f.CloseFile());
  EXPECT_EQ(std::filesystem::file_size(p), big.size() + 4);

  Fragment g;
  EXPECT_TRUE(g.OpenFile(dir_ / "missing/a.ts"));
  EXPECT_TRUE(g.WriteFile(Bytes("x")));

  if (std::filesystem::exists("/dev/full")) {
    // The flush at close fails on a full device: the close says so.
    Fragment h;
    ASSERT_FALSE(h.OpenFile("/dev/full"));
    EXPECT_FALSE(h.WriteFile(Bytes("abc")));
    EXPECT_TRUE(h.CloseFile());
  }
}

TEST_F(FileLayerTest, MoveOutOfEitherLayer) {
  for (bool memory : {false, true}) {
    ResetFileLayersForTesting();
    SetUseMemoryAsDiskFlag(memory, false, false);
    std::string from = dir_ / (memory ? "m.ts" : "d.ts");
    std::string to = dir_ / (memory ? "rec/m/20240101/1-2.ts" : "rec/d/20240101/1-2.ts");
    ASSERT_FALSE(SegmentLayer().WriteFile(from, Bytes("payload"), 0666));
    EXPECT_FALSE(MoveSegmentToDisk(from, to, 0755)) << memory;
    EXPECT_EQ(fmp4peer::ReadFile(to).size(), 7u);
    EXPECT_TRUE(SegmentLayer().ReadFile(from).err) << "the source is gone";
    struct stat st{};
    ASSERT_EQ(::stat(std::filesystem::path(to).parent_path().c_str(), &st), 0);
  }
  // A target that cannot be made keeps the segment where it was.
  ResetFileLayersForTesting();
  SetUseMemoryAsDiskFlag(true, false, false);
  fmp4peer::WriteFile(dir_ / "file", {1});
  ASSERT_FALSE(SegmentLayer().WriteFile(dir_ / "k.ts", Bytes("keep"), 0666));
  EXPECT_TRUE(MoveSegmentToDisk(dir_ / "k.ts", dir_ / "file/sub/1-2.ts", 0755));
  EXPECT_EQ(Text(SegmentLayer().ReadFile(dir_ / "k.ts")), "keep");
}

}  // namespace
}  // namespace hls
