// Where the segmented outputs cut a camera-like stream: ffmpeg makes H.264 with B-frames and
// AAC at 44.1 or 48 kHz for key-frame intervals of 1, 2, 4 and 10 s; its tags enter a group with
// live HLS (TS and fMP4), DASH and the record plan on, for target lengths of 1, 3 and 5 s.
// Every segment starts with a key frame unless the group of pictures is longer than 1.25 times
// the target, and ffmpeg reads the playlists and recordings without a complaint.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/dash/file_layer.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/pkg/hls/segmenter.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/null_group_observer.h"

namespace logic {
namespace {

namespace fs = std::filesystem;
using fmp4peer::Run;
constexpr int64_t kT0Ms = 1765800000000;
// The fMP4, DASH and recorded segments looked at one by one (every TS segment is).
constexpr size_t kLookAt = 4;

std::string ReadText(const fs::path& p) {
  auto b = fmp4peer::ReadFile(p.string());
  return std::string(b.begin(), b.end());
}

std::vector<std::string> Entries(const std::string& m3u8) {
  std::vector<std::string> out;
  std::istringstream in(m3u8);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

size_t Count(const std::string& s, std::string_view sub) {
  size_t n = 0;
  for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) ++n;
  return n;
}

// ffprobe's flags of the first video packet of a file read alone ("K_" for a key frame).
std::string FirstVideoFlags(const fs::path& p) {
  auto r = Run("ffprobe -v error -select_streams v:0 -show_entries packet=flags -read_intervals %+#1 -of csv=p=0 '" +
               p.string() + "'");
  return r.rc == 0 ? r.out.substr(0, r.out.find('\n')) : "rc=" + std::to_string(r.rc) + " " + r.out;
}

std::string DecodeErrors(const fs::path& p) {
  return Run("timeout 120 ffmpeg -nostdin -v error -i '" + p.string() + "' -f null -").out;
}

// An init segment followed by one media segment, as a player joins there.
fs::path Joined(const fs::path& init, const fs::path& seg, const fs::path& out) {
  auto b = fmp4peer::ReadFile(init.string());
  auto s = fmp4peer::ReadFile(seg.string());
  b.insert(b.end(), s.begin(), s.end());
  fmp4peer::WriteFile(out.string(), b);
  return out;
}

struct Source {
  int gopS;
  int sampleRate;
  double seconds;
};

class GroupSegments : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    const Source& s = GetParam();
    std::string flv = src_ / "in.flv";
    auto r = fmp4peer::Run(fmt::format(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=440:r={} -t {} "
        "-c:v libx264 -preset ultrafast -bf 2 -g {} -keyint_min {} -sc_threshold 0 -pix_fmt yuv420p "
        "-c:a aac -b:a 64k -f flv {}",
        s.sampleRate, s.seconds, s.gopS * 25, s.gopS * 25, flv));
    ASSERT_EQ(r.rc, 0) << r.out;
    msgs_ = fmp4peer::ReadFlvAsRtmp(flv);
    ASSERT_FALSE(msgs_.empty());
    hls::SetPackageClockForTesting(clock_.get());
  }
  void TearDown() override {
    hls::SetPackageClockForTesting(nullptr);
    hls::ResetFileLayersForTesting();
    dash::ResetFileLayersForTesting();
  }

  // One input through a group with every segmented output at target t seconds.
  void Publish(const fs::path& dir, int t, const std::string& recordFormat) {
    hls::ResetFileLayersForTesting();
    dash::ResetFileLayersForTesting();
    auto c = std::make_shared<Config>();
    c->GopCacheConfig.GopNum = 1;
    c->HlsConfig.CommonHttpServerConfig.Enable = true;
    c->HlsConfig.Fmp4.Enable = true;
    c->HlsConfig.MuxerConfig.OutPath = (dir / "hls").string();
    c->HlsConfig.MuxerConfig.FragmentDurationMs = t * 1000;
    c->HlsConfig.MuxerConfig.FragmentNum = 3;
    c->HlsConfig.MuxerConfig.DeleteThreshold = 3;
    c->HlsConfig.MuxerConfig.BoundaryByVideo = true;  // as shipped
    c->HlsConfig.MuxerConfig.Record = true;           // the record playlists list every segment
    c->DashConfig.CommonHttpServerConfig.Enable = true;
    c->DashConfig.Config.OutPath = (dir / "dash").string();
    c->DashConfig.Config.FragmentDuration = t;
    c->DashConfig.Config.DeleteThreshold = 1000;  // keep every segment to look at
    c->Bootstrap.Storage.Path = (dir / "rec").string();
    c->Bootstrap.Storage.FragmentDurationS = t;
    c->Bootstrap.Storage.Format = recordFormat;
    GroupOption opt;
    opt.Clock = clock_.get();
    auto g = NewGroup("live", "dev_ch", c, opt, &obs_);
    auto [ctx, err] = g->AddCustomizePubSession(g->StreamName());
    ASSERT_FALSE(err);
    g->SetRecordPlanEnabled(true);
    for (auto& m : msgs_) {
      clock_->Set(mock::Time(std::chrono::milliseconds(kT0Ms + m.Header.TimestampAbs)));
      EXPECT_FALSE(ctx->FeedRtmpMsg(m));
    }
    g->SetRecordPlanEnabled(false);
    g->DelCustomizePubSession(ctx);
    g->Dispose();
  }

  fmp4peer::TempDir src_;
  std::vector<base::RtmpMsg> msgs_;
  std::unique_ptr<mock::Clock> clock_ = mock::NewFakeClock(mock::Time(std::chrono::milliseconds(kT0Ms)));
  NullGroupObserver obs_;
};

TEST_P(GroupSegments, SegmentsStartWithKeyFrames) {
  const Source& s = GetParam();
  for (int t : {1, 3, 5}) {
    const bool longGop = s.gopS > 1.25 * t;
    const std::string format = t == 5 ? "mp4" : "ts";
    SCOPED_TRACE(fmt::format("gop={}s T={}s record={}", s.gopS, t, format));
    fmp4peer::TempDir dir;
    Publish(dir.path(), t, format);
    if (HasFatalFailure()) return;

    // HLS TS: the record playlist lists every segment; only the first is a discontinuity.
    fs::path hlsDir = dir.path() / "hls" / "dev_ch";
    std::string rec = ReadText(hlsDir / "ts-record.m3u8");
    auto segs = Entries(rec);
    ASSERT_GE(segs.size(), 2u) << rec;
    EXPECT_EQ(Count(rec, "#EXT-X-DISCONTINUITY"), 1u) << rec;
    size_t keyStarts = 0;
    for (auto& name : segs) {
      std::string flags = FirstVideoFlags(hlsDir / name);
      keyStarts += flags.starts_with("K");
      if (!longGop) EXPECT_TRUE(flags.starts_with("K")) << name << ": " << flags;
    }
    // Every key frame starts a segment after cuts inside a long group.
    if (longGop) EXPECT_GE(keyStarts, static_cast<size_t>(s.seconds / s.gopS)) << rec;
    // The live window ends with the input; a player starts at its first segment.
    if (!longGop) EXPECT_EQ(DecodeErrors(hlsDir / "ts-playlist.m3u8"), "");
    EXPECT_EQ(DecodeErrors(hlsDir / "ts-record.m3u8"), "");

    // HLS fMP4: parts begin at key frames, so every segment does.
    std::string frec = ReadText(hlsDir / "fmp4-record.m3u8");
    auto fsegs = Entries(frec);
    ASSERT_GE(fsegs.size(), 2u) << frec;
    fsegs.resize(std::min<size_t>(fsegs.size(), kLookAt));
    for (auto& name : fsegs) {
      auto one = Joined(hlsDir / "dev_ch.mp4", hlsDir / name, dir.path() / "one.mp4");
      EXPECT_TRUE(FirstVideoFlags(one).starts_with("K")) << name;
    }
    EXPECT_EQ(DecodeErrors(hlsDir / "fmp4-playlist.m3u8"), "");

    // DASH: video segments cut at key frames only.
    fs::path dashDir = dir.path() / "dash" / "dev_ch";
    std::regex m4v(R"(dev_ch-\d+\.m4v)");
    size_t dashSegs = 0;
    for (auto& e : fs::directory_iterator(dashDir)) {
      std::string fn = e.path().filename().string();
      if (!std::regex_match(fn, m4v) || ++dashSegs > kLookAt) continue;
      auto one = Joined(dashDir / "dev_ch-init.m4v", e.path(), dir.path() / "one.m4v.mp4");
      EXPECT_TRUE(FirstVideoFlags(one).starts_with("K")) << fn;
    }
    EXPECT_GE(dashSegs, 2u);

    // Record plan: each recording segment decodes alone from its start.
    size_t recorded = 0;
    for (auto& e : fs::recursive_directory_iterator(dir.path() / "rec")) {
      if (!e.is_regular_file() || ++recorded > kLookAt) continue;
      std::string flags = FirstVideoFlags(e.path());
      if (!longGop || format == "mp4") {
        EXPECT_TRUE(flags.starts_with("K")) << e.path() << ": " << flags;
        EXPECT_EQ(DecodeErrors(e.path()), "") << e.path();
      }
    }
    EXPECT_GE(recorded, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(KeyFrameIntervals, GroupSegments,
                         ::testing::Values(Source{1, 44100, 7}, Source{2, 48000, 8}, Source{4, 44100, 12},
                                           Source{10, 48000, 22}),
                         [](const auto& info) { return "Gop" + std::to_string(info.param.gopS) + "s"; });

}  // namespace
}  // namespace logic
