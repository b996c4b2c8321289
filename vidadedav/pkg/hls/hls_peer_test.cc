// ffmpeg makes an FLV (H.264 + AAC); its tags go through the RTMP remuxers into the TS and fMP4
// segmenters on each file layer; ffprobe and ffmpeg then read the playlists from the folder and
// through a loopback HTTP server with our handler.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fmp4/http_origin.h"
#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/hls/fmp4_muxer.h"
#include "vidadedav/pkg/hls/path_strategy.h"
#include "vidadedav/pkg/hls/server_handler.h"
#include "vidadedav/pkg/hls/ts_muxer.h"

namespace hls {
namespace {

namespace fs = std::filesystem;

using Origin = fmp4peer::Origin<ServerHandler>;

const std::vector<base::RtmpMsg>& Messages(const fmp4peer::TempDir& dir) {
  static std::vector<base::RtmpMsg> msgs = [&] {
    std::string flv = dir / "in.flv";
    EXPECT_TRUE(fmp4peer::MakeFlv(flv, "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -ar 44100", 7.0));
    return fmp4peer::ReadFlvAsRtmp(flv);
  }();
  return msgs;
}

// Video and audio, decoded with no message.
void ExpectPlays(const std::string& input) {
  auto probe = fmp4peer::Run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + input + "'");
  EXPECT_EQ(probe.rc, 0) << input << "\n" << probe.out;
  EXPECT_NE(probe.out.find("video"), std::string::npos) << input << "\n" << probe.out;
  EXPECT_NE(probe.out.find("audio"), std::string::npos) << input << "\n" << probe.out;
  auto dec = fmp4peer::Run("ffmpeg -nostdin -v error -i '" + input + "' -f null -");
  EXPECT_EQ(dec.rc, 0) << input;
  EXPECT_EQ(dec.out, "") << input;
}

// The whole input is listed: about 7 s of media.
void ExpectWholeStream(const std::string& input) {
  auto r = fmp4peer::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + input + "'");
  double d = std::atof(r.out.c_str());
  EXPECT_GT(d, 6.0) << input << "\n" << r.out;
  EXPECT_LT(d, 7.6) << input << "\n" << r.out;
}

struct Layer {
  const char* name;
  bool memory;
  bool mmap;
  const char* hashKey;
};

class HlsPeerTest : public ::testing::TestWithParam<Layer> {
 protected:
  void SetUp() override { ResetFileLayersForTesting(); }
  void TearDown() override { ResetFileLayersForTesting(); }
  MuxerConfig Config(bool record) {
    MuxerConfig c;
    c.OutPath = (dir_ / "out");
    c.FragmentDurationMs = 2000;
    c.FragmentNum = 10;
    c.DeleteThreshold = 2;
    c.Record = record;
    c.Fmp4InitCombine = record;
    return c;
  }
  void Segment(const std::string& stream, bool record) {
    auto ts = NewTsMuxer(stream, Config(record), nullptr, nullptr);
    auto mp4 = NewFmp4Muxer(stream, Config(record), nullptr, nullptr);
    ts->Start();
    mp4->Start();
    auto tsRemuxer = remux::NewRtmp2MpegtsRemuxer(ts.get());
    remux::Rtmp2Fmp4Remuxer mp4Remuxer(mp4.get());
    for (const auto& m : Messages(flvDir_)) {
      tsRemuxer->FeedRtmpMessage(m);
      mp4Remuxer.FeedRtmpMessage(m);
    }
    tsRemuxer->FlushAudio();
    mp4Remuxer.FlushLastSegment();
    ts->Dispose();
    mp4->Dispose();
  }
  fmp4peer::TempDir dir_;
  static fmp4peer::TempDir flvDir_;
};
fmp4peer::TempDir HlsPeerTest::flvDir_;

TEST_P(HlsPeerTest, LivePlaylistsPlayFromFolderAndHttp) {
  const Layer& l = GetParam();
  SetUseMemoryAsDiskFlag(l.memory, l.memory, l.mmap);
  ASSERT_FALSE(Messages(flvDir_).empty());
  Segment("dev_ch", false);

  std::string folder = PathStrategy().GetMuxerOutPath(dir_ / "out", "dev_ch");
  if (!l.memory) {
    ExpectPlays(folder + "/ts-playlist.m3u8");
    ExpectPlays(folder + "/fmp4-playlist.m3u8");
  } else {
    EXPECT_FALSE(fs::exists(folder + "/ts-playlist.m3u8")) << "nothing on disk";
  }
  auto handler = NewServerHandler(dir_ / "out", "/hls/", l.hashKey, 30000, nullptr);
  Origin origin(*handler);
  ExpectPlays(origin.Url("/hls/ts/dev_ch/ts-playlist.m3u8"));
  ExpectPlays(origin.Url("/hls/dev_ch.m3u8"));
  ExpectPlays(origin.Url("/hls/fmp4/dev_ch/fmp4-playlist.m3u8"));
  ExpectWholeStream(origin.Url("/hls/ts/dev_ch/ts-playlist.m3u8"));
  ExpectWholeStream(origin.Url("/hls/fmp4/dev_ch/fmp4-playlist.m3u8"));
  if (*l.hashKey) EXPECT_GT(handler->SessionCount(), 0);
  if (l.mmap) {
    // Every mapping taken for a request has been given back.
    auto* disk = dynamic_cast<filesystemlayer::FslDisk*>(&SegmentLayer());
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->CachedCount(), 0u);
  }
}

TEST_P(HlsPeerTest, RecordingsPlayOnTheirOwn) {
  const Layer& l = GetParam();
  SetUseMemoryAsDiskFlag(l.memory, l.memory, l.mmap);
  Segment("dev_ch", true);
  std::vector<std::string> ts, mp4;
  for (auto& e : fs::recursive_directory_iterator(dir_ / "out/dev/ch")) {
    if (!e.is_regular_file()) continue;
    ASSERT_EQ(e.path().parent_path().filename().string().size(), 8u) << e.path();
    (e.path().extension() == ".ts" ? ts : mp4).push_back(e.path().string());
  }
  EXPECT_GE(ts.size(), 3u);
  EXPECT_GE(mp4.size(), 3u);
  for (const auto& f : {ts.front(), mp4.front()}) ExpectPlays(f);
}

INSTANTIATE_TEST_SUITE_P(Layers, HlsPeerTest,
                         ::testing::Values(Layer{"disk", false, false, ""}, Layer{"mmap", false, true, "key"},
                                           Layer{"memory", true, false, "key"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hls
