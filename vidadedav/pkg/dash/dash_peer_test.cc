// ffmpeg makes an FLV (H.264 + AAC); its tags go through the RTMP-to-DASH remuxer into the
// DASH muxer on each file layer; ffprobe and ffmpeg then read the manifest from the folder and
// through a loopback HTTP server with our handler.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fmp4/http_origin.h"
#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/dash/muxer.h"
#include "vidadedav/pkg/dash/server_handler.h"
#include "vidadedav/pkg/remux/rtmp2dash_remuxer.h"

namespace dash {
namespace {

namespace fs = std::filesystem;

using Origin = fmp4peer::Origin<ServerHandler>;

// The group's side: remuxer output straight into the muxer.
struct Sink : remux::IRtmp2DashMuxerObserver {
  Muxer* m;
  void OnDashVideoInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) override {
    m->FeedVideoInitFmp4(init, std::move(codec));
  }
  void OnDashAudioInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) override {
    m->FeedAudioInitFmp4(init, std::move(codec));
  }
  void OnDashSample(const fmp4::PartSample& s, const base::RtmpMsg& msg) override { m->FeedFragements(s, msg); }
};

const std::vector<base::RtmpMsg>& Messages(const fmp4peer::TempDir& dir) {
  static std::vector<base::RtmpMsg> msgs = [&] {
    std::string flv = dir / "in.flv";
    EXPECT_TRUE(fmp4peer::MakeFlv(flv, "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -ar 44100", 7.0));
    return fmp4peer::ReadFlvAsRtmp(flv);
  }();
  return msgs;
}

void ExpectPlays(const std::string& input) {
  auto probe = fmp4peer::Run("timeout 60 ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + input + "'");
  EXPECT_EQ(probe.rc, 0) << input << "\n" << probe.out;
  EXPECT_NE(probe.out.find("video"), std::string::npos) << input << "\n" << probe.out;
  EXPECT_NE(probe.out.find("audio"), std::string::npos) << input << "\n" << probe.out;
  // A dynamic manifest that no longer grows makes ffmpeg replay its live edge forever: read
  // a stretch that the listed segments hold.
  auto dec = fmp4peer::Run("timeout 60 ffmpeg -nostdin -v error -t 2 -i '" + input + "' -f null -");
  EXPECT_EQ(dec.rc, 0) << input;
  EXPECT_EQ(dec.out, "") << input;
}

struct Layer {
  const char* name;
  bool memory;
  bool mmap;
};

class DashPeerTest : public ::testing::TestWithParam<Layer> {
 protected:
  void SetUp() override { ResetFileLayersForTesting(); }
  void TearDown() override { ResetFileLayersForTesting(); }
  fmp4peer::TempDir dir_;
  static fmp4peer::TempDir flvDir_;
};
fmp4peer::TempDir DashPeerTest::flvDir_;

TEST_P(DashPeerTest, ManifestPlaysFromFolderAndHttp) {
  const Layer& l = GetParam();
  SetUseMemoryAsDiskFlag(l.memory, l.memory, l.mmap);
  ASSERT_FALSE(Messages(flvDir_).empty());
  Config cfg;
  cfg.OutPath = dir_ / "out";
  cfg.DeleteThreshold = 100;  // keep every segment so the whole input stays listed
  auto m = NewMuxer("cam1", cfg);
  m->Start();
  Sink sink;
  sink.m = m.get();
  remux::Rtmp2DashRemuxer remuxer(&sink);
  for (const auto& msg : Messages(flvDir_)) remuxer.FeedRtmpMessage(msg);
  m->Dispose();

  EXPECT_GE(m->VideoSegments().size(), 3u);
  EXPECT_GE(m->AudioSegments().size(), 3u);
  EXPECT_EQ(m->VideoSegments().front().id, 1u);
  EXPECT_EQ(m->VideoCodecs().rfind("avc1.64", 0), 0u) << m->VideoCodecs();
  EXPECT_EQ(m->AudioCodecs(), "mp4a.40.2");
  for (const Segment& s : m->VideoSegments()) EXPECT_GT(s.duration, 0);

  std::string mpd = dir_ / "out/cam1/cam1.mpd";
  if (!l.memory) {
    // The manifest's BaseURL is "cam1/", relative to where the manifest is served from.
    fs::create_directories(dir_ / "out/cam1/cam1");
    for (auto& e : fs::directory_iterator(dir_ / "out/cam1"))
      if (e.is_regular_file()) fs::create_symlink(e.path(), dir_ / ("out/cam1/cam1/" + e.path().filename().string()));
    ExpectPlays(mpd);
  } else {
    EXPECT_FALSE(fs::exists(mpd)) << "nothing on disk";
  }
  auto handler = NewServerHandler(dir_ / "out", "/dash/");
  Origin origin(*handler);
  ExpectPlays(origin.Url("/dash/cam1.mpd"));
  if (l.mmap) {
    auto* disk = dynamic_cast<filesystemlayer::FslDisk*>(&SegmentLayer());
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->CachedCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, DashPeerTest,
                         ::testing::Values(Layer{"disk", false, false}, Layer{"mmap", false, true},
                                           Layer{"memory", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dash
