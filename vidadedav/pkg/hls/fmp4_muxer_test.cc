#include "vidadedav/pkg/hls/fmp4_muxer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/hls/path_strategy.h"

namespace hls {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMs = 1000000;  // ns
constexpr int64_t kT0 = 1700000000000;

struct Events : IFmp4MuxerObserver {
  std::vector<base::HlsMakeFmp4Info> infos;
  void OnHlsMakeFmp4(base::HlsMakeFmp4Info info) override { infos.push_back(std::move(info)); }
};

class Fmp4MuxerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFileLayersForTesting();
    clock_ = mock::NewFakeClock(mock::Time(std::chrono::milliseconds(kT0)));
    SetPackageClockForTesting(clock_.get());
  }
  void TearDown() override {
    SetPackageClockForTesting(nullptr);
    ResetFileLayersForTesting();
  }
  MuxerConfig Config(bool combine, int t = 2000) {
    MuxerConfig c;
    c.OutPath = dir_.path().string();
    c.FragmentDurationMs = t;
    c.FragmentNum = 6;
    c.DeleteThreshold = 2;
    c.Fmp4InitCombine = combine;
    c.RecordPlaylist = true;
    return c;
  }
  void Part(Fmp4Muxer& m, int64_t durMs, bool last = false) {
    std::vector<uint8_t> b(100, 0xAB);
    EXPECT_FALSE(m.FeedM4s(b, durMs * kMs, last));
    clock_->Add(std::chrono::milliseconds(1));
  }
  std::string Read(const std::string& p) {
    auto r = ReadFile(p, "m3u8");
    return std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  }
  fmp4peer::TempDir dir_;
  std::unique_ptr<mock::Clock> clock_;
};

TEST_F(Fmp4MuxerTest, CombinedWaitsForTheInitSegment) {
  Events ev;
  auto m = NewFmp4Muxer("cam", Config(true), &ev, nullptr);
  m->Start();
  Part(*m, 500);
  EXPECT_TRUE(ev.infos.empty());
  EXPECT_TRUE(fs::is_empty(m->OutPath()));
  m->FeedInitFmp4(std::vector<uint8_t>(50, 1));
  EXPECT_FALSE(fs::exists(m->InitPath())) << "combined: no init file";
  for (int i = 0; i < 4; ++i) Part(*m, 500);
  std::string want =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXTINF:2.000,\ncam-1700000000001-0.m4s\n";
  EXPECT_EQ(Read(m->LivePlaylistPath()), want);
  EXPECT_EQ(fs::file_size(m->OutPath() + "/cam-1700000000001-0.m4s"), 50u + 4 * 100);
  ASSERT_EQ(ev.infos.size(), 3u);  // open, close, open of the next
  EXPECT_EQ(ev.infos[1].Event, "close");
  EXPECT_EQ(ev.infos[1].InitFmp4File, m->InitPath());
  EXPECT_TRUE(fs::exists(m->OutPath() + "/cam-1700000000004-1.m4s"));
  m->Dispose();
  // The segment opened right after the cut is empty: neither listed nor kept.
  EXPECT_EQ(Read(m->LivePlaylistPath()), want);
  EXPECT_FALSE(fs::exists(m->OutPath() + "/cam-1700000000004-1.m4s"));
}

TEST_F(Fmp4MuxerTest, SeparateInitAndMapLine) {
  auto m = NewFmp4Muxer("dev_ch", Config(false), nullptr, nullptr);
  m->Start();
  Part(*m, 800);  // before the init segment: written all the same
  m->FeedInitFmp4(std::vector<uint8_t>(50, 1));
  EXPECT_EQ(fs::file_size(m->InitPath()), 50u);
  EXPECT_EQ(m->InitPath(), dir_ / "dev_ch/dev_ch.mp4");
  Part(*m, 800);
  Part(*m, 800, true);  // 2.4 s reached on the last part: ENDLIST, and the next segment opens
  std::string live = Read(m->LivePlaylistPath());
  EXPECT_EQ(live,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-MAP:URI=\"dev_ch.mp4\"\n\n#EXTINF:2.400,\ndev_ch-1700000000000-0.m4s\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(Read(m->RecordPlaylistPath()),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-MAP:URI=\"dev_ch.mp4\"\n\n#EXTINF:2.400,\ndev_ch-1700000000000-0.m4s\n#EXT-X-ENDLIST\n");
  Part(*m, 800);
  m->Dispose();
  live = Read(m->LivePlaylistPath());
  EXPECT_TRUE(live.ends_with("#EXTINF:0.800,\ndev_ch-1700000000002-1.m4s\n#EXT-X-ENDLIST\n")) << live;
}

TEST_F(Fmp4MuxerTest, RecordSegmentsCarryTheInitSegment) {
  for (bool memory : {false, true}) {
    ResetFileLayersForTesting();
    SetUseMemoryAsDiskFlag(memory, memory, false);
    MuxerConfig c = Config(true, 1000);
    c.Record = true;
    int cleaned = 0;
    auto m = NewFmp4Muxer("dev_ch", c, nullptr, [&] { ++cleaned; });
    m->Start();
    m->FeedInitFmp4(std::vector<uint8_t>(50, 1));
    int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
    Part(*m, 500);
    Part(*m, 500);
    std::string want = JoinPath({c.OutPath, "dev", "ch", LocalDay(t), std::to_string(t) + "-1000.mp4"});
    auto bytes = fmp4peer::ReadFile(want);
    ASSERT_EQ(bytes.size(), 250u) << want;
    EXPECT_EQ(bytes[0], 1) << "begins with the init segment";
    EXPECT_EQ(cleaned, 1);
    m->Dispose();
    EXPECT_EQ(cleaned, 1) << "an empty last segment is not moved";
    size_t recorded = 0;
    for (auto& e : fs::recursive_directory_iterator(dir_.path() / "dev/ch"))
      if (e.is_regular_file()) ++recorded;
    EXPECT_EQ(recorded, 1u);
    fs::remove_all(dir_.path() / "dev");
  }
}

}  // namespace
}  // namespace hls
