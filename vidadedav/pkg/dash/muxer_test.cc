/*
 * Feeds the muxer synthetic frames with known timestamps and checks the segment windows, the files
 * and the manifest that result. The fixture works on the file layers in their memory mode, and
 * Make, Video, Audio and Frames build the streams. With the defaults that NewMuxer fills in,
 * segments aim at 2 s and the window drops its oldest entry when the sixth arrives. The last test
 * leaves the fixture and uses a real path where no folder can be made, to see how failed writes
 * are handled.
 */
#include "vidadedav/pkg/dash/muxer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace dash {
namespace {

constexpr int64_t kMs = 1'000'000;  // ns

class DashMuxerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file layers are shared by the whole process, so they are reset before and after each
    // test to keep files and mode from leaking between tests.
    ResetFileLayersForTesting();
    SetUseMemoryAsDiskFlag(true, true, false);
    cfg_.OutPath = "/dash-out";
  }
  void TearDown() override { ResetFileLayersForTesting(); }

  std::unique_ptr<Muxer> Make(bool video, bool audio) {
    auto m = NewMuxer("cam1", cfg_);
    m->Start();
    // The codec has no SPS, which is enough here because cuts depend on timestamps and key frames
    // alone. This call also makes audio follow video.
    if (video) m->FeedVideoInitFmp4(std::vector<uint8_t>(16, 1), std::make_shared<fmp4::CodecH264>());
    if (audio) {
      auto aac = std::make_shared<fmp4::CodecAAC>();
      aac->Ctx.emplace();
      aac->Ctx->AudioObjectType = 2;
      aac->Ctx->SamplingFrequencyIndex = 4;  // 44100
      m->FeedAudioInitFmp4(std::vector<uint8_t>(16, 2), aac);
    }
    return m;
  }
  static void Video(Muxer& m, int64_t ms, bool key) {
    base::RtmpMsg msg;
    msg.Header.MsgTypeId = base::kRtmpTypeIdVideo;
    // The first byte is the FLV video tag: 0x17 for an AVC key frame, 0x27 for an inter frame. The
    // muxer takes the key-frame decision from this message, not from the sample's IsNonSyncSample.
    const uint8_t p[] = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 9, 9, 9};
    msg.Payload = base::SharedBytes::Copy(std::span<const uint8_t>(p));
    fmp4::PartSample s;
    s.Dts = ms * kMs;
    s.Duration = 3600;
    s.IsNonSyncSample = !key;
    // Only the three bytes after the 5-byte header form the sample, so each frame counts 3 bytes
    // toward the byte bound.
    s.Payload = base::SharedBytes::Copy(std::span<const uint8_t>(p + 5, 3));
    EXPECT_FALSE(m.FeedFragements(s, msg));
  }
  static void Audio(Muxer& m, int64_t ms) {
    base::RtmpMsg msg;
    msg.Header.MsgTypeId = base::kRtmpTypeIdAudio;
    fmp4::PartSample s;
    s.Dts = ms * kMs;
    s.Duration = 1024;
    s.Payload = base::SharedBytes::Copy(std::string_view("aac!"));
    EXPECT_FALSE(m.FeedFragements(s, msg));
  }
  // 25 fps from `from` ms for `frames` frames, a key frame every keyEvery frames.
  static void Frames(Muxer& m, int64_t from, int frames, int keyEvery) {
    // Frame 0 of each run is a key frame, since the count starts at 0.
    for (int i = 0; i < frames; ++i) Video(m, from + i * 40, i % keyEvery == 0);
  }
  static std::string Mpd() {
    auto r = ReadFile("/dash-out/cam1/cam1.mpd", "mpd");
    // A missing manifest reads as an empty string, so a test can compare with "" to show that none
    // was written.
    return r.err ? std::string() : std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  }
  static bool Exists(const std::string& name) { return !ReadFile("/dash-out/cam1/" + name, "m4v").err; }

  Config cfg_;
};

TEST_F(DashMuxerTest, NewMuxerFillsDefaultsIntoSharedConfig) {
  auto m = NewMuxer("cam1", cfg_);
  EXPECT_EQ(cfg_.FragmentNum, 3);
  EXPECT_EQ(cfg_.FragmentDuration, 2);
  EXPECT_EQ(cfg_.DeleteThreshold, 6);
  EXPECT_EQ(m->OutPath(), "/dash-out/cam1");
  // rfind limited to position 0 is a starts-with check.
  EXPECT_EQ(m->UniqueKey.rfind("DASHMUXER", 0), 0u);
}

TEST_F(DashMuxerTest, SegmentLengthFollowsKeyFrames) {
  struct Case {
    int keyEvery;
    // A key frame every 25 frames is one per second, so the second after each start, at 2000 ms,
    // cuts. Every 125 frames is one per 5 s, already past the 2 s minimum, so each one cuts.
    double wantMs;
  } cases[] = {{25, 2000}, {125, 5000}};
  for (const Case& c : cases) {
    auto m = Make(true, false);
    Frames(*m, 0, 25 * 16, c.keyEvery);
    ASSERT_FALSE(m->VideoSegments().empty());
    for (const Segment& s : m->VideoSegments()) {
      EXPECT_EQ(s.duration, c.wantMs);
      EXPECT_EQ(s.startDts % static_cast<int64_t>(c.wantMs), 0);
    }
  }
}

// A stream that sends no second key frame: without a bound its first segment would grow
// for ever; with one, segments close at the bound (ten 3-byte samples here).
TEST_F(DashMuxerTest, SegmentsCloseAtTheByteBound) {
  struct Case {
    int64_t maxBytes;
    size_t wantSegments;
  } cases[] = {{0, 0}, {30, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxBytes);
    auto m = Make(true, false);
    m->WithMaxPartBytes(c.maxBytes);
    // Only frame 0 is a key frame. With a bound of 30, frames 10, 20, ... 100 each close a part of
    // ten frames, 400 ms long; of those ten segments the window keeps five. With 0 the part stays
    // open and no segment appears.
    Frames(*m, 0, 101, 1000);
    EXPECT_EQ(m->VideoSegments().size(), c.wantSegments);  // the window's length
    for (const Segment& s : m->VideoSegments()) EXPECT_EQ(s.duration, 400);
  }
}

TEST_F(DashMuxerTest, WindowSlidesAndOldFilesGo) {
  auto m = Make(true, false);
  // First frame is not a key frame; the first cut is still at the first key frame 2 s in.
  Video(*m, 0, false);
  // Key frames fall at 40, 1040, 2040 and so on. The part starts at 0, so 1040 is too early and
  // 2040 cuts; the last frame, 40 + 300 * 40 = 12040, makes the sixth cut.
  Frames(*m, 40, 25 * 12 + 1, 25);  // cuts at 2040, 4040, ..., 12040 -> 6 closed segments
  const auto& w = m->VideoSegments();
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w.front().id, 2u);
  EXPECT_EQ(w.back().id, 6u);
  EXPECT_FALSE(Exists("cam1-1.m4v"));
  for (int i = 2; i <= 6; ++i) EXPECT_TRUE(Exists("cam1-" + std::to_string(i) + ".m4v")) << i;
  EXPECT_TRUE(Exists("cam1-init.m4v"));
  std::string mpd = Mpd();
  EXPECT_NE(mpd.find("startNumber=\"2\""), std::string::npos) << mpd;
  // Twice the newest 2000 ms segment is 4 s, and times FragmentNum 3 it is the 12 s below.
  EXPECT_NE(mpd.find("minBufferTime=\"PT4S\""), std::string::npos) << mpd;
  EXPECT_NE(mpd.find("timeShiftBufferDepth=\"PT12S\""), std::string::npos) << mpd;
  EXPECT_EQ(mpd.find("id=\"audio\""), std::string::npos) << mpd;
  EXPECT_NE(mpd.find("<S t=\"2040\" d=\"2000\"/>"), std::string::npos) << mpd;
  EXPECT_TRUE(static_cast<bool>(ReadFile("/dash-out/cam1/cam1.mpd.bak", "mpd").err)) << "bak renamed away";
}

TEST_F(DashMuxerTest, AudioCutsAtFirstSampleAfterVideoCut) {
  auto m = Make(true, true);
  for (int64_t t = 0; t <= 8000; t += 20) {
    // Video goes in before the audio of the same step, so the cut at 2000 ms is followed at once
    // by the audio sample at 2003. That keeps the ids equal and the starts 3 ms apart.
    if (t % 40 == 0) Video(*m, t, t % 1000 == 0);
    Audio(*m, t + 3);
  }
  const auto& v = m->VideoSegments();
  const auto& a = m->AudioSegments();
  ASSERT_EQ(v.size(), 4u);  // cuts at 2000, 4000, 6000, 8000
  ASSERT_EQ(a.size(), 4u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, v[i].id);
    EXPECT_EQ(a[i].startDts, v[i].startDts + 3);
  }
  std::string mpd = Mpd();
  EXPECT_NE(mpd.find("codecs=\"mp4a.40.2\""), std::string::npos) << mpd;
  EXPECT_NE(mpd.find("audioSamplingRate=\"44100\""), std::string::npos) << mpd;
}

TEST_F(DashMuxerTest, AudioOnlyCutsEveryFragmentDuration) {
  auto m = Make(false, true);
  // Cuts fall at 2001, 4002 and 6003 ms; the last sample, at 6992, leaves a fourth part open.
  for (int64_t t = 0; t <= 7000; t += 23) Audio(*m, t);
  const auto& a = m->AudioSegments();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].startDts, 0);
  for (const Segment& s : a) EXPECT_GE(s.duration, 2000);
  EXPECT_EQ(a[1].startDts, 2001);  // first sample at or past the 2 s mark (87 * 23)
  std::string mpd = Mpd();
  EXPECT_EQ(mpd.find("id=\"video\""), std::string::npos) << mpd;
  EXPECT_NE(mpd.find("minBufferTime=\"PT4S\""), std::string::npos) << mpd;
}

TEST_F(DashMuxerTest, TimestampResetCutsAtNextKeyFrame) {
  auto m = Make(true, false);
  Frames(*m, 5000, 10, 25);  // open segment from 5000
  // This frame joins the open part although its time lies before the part's start.
  Video(*m, 100, false);     // jumps back: no cut without a key frame
  EXPECT_TRUE(m->VideoSegments().empty());
  // The length check is skipped because 140 lies before the start at 5000, so the key frame alone
  // cuts. The end then lies before the start, the case where the duration must be held at 0 or
  // above.
  Video(*m, 140, true);
  ASSERT_EQ(m->VideoSegments().size(), 1u);
  EXPECT_EQ(m->VideoSegments()[0].startDts, 5000);
  EXPECT_GE(m->VideoSegments()[0].duration, 0) << "never a negative length";
}

TEST_F(DashMuxerTest, DisposeWritesOpenPartsAsLastSegments) {
  auto m = Make(true, true);
  for (int64_t t = 0; t <= 2400; t += 40) {
    Video(*m, t, t % 1000 == 0);
    Audio(*m, t + 1);
  }
  ASSERT_EQ(m->VideoSegments().size(), 1u);
  m->Dispose();
  // The second call must add nothing, or the sizes below would be 3.
  m->Dispose();
  ASSERT_EQ(m->VideoSegments().size(), 2u);
  ASSERT_EQ(m->AudioSegments().size(), 2u);
  EXPECT_EQ(m->VideoSegments()[1].startDts, 2000);
  // From the cut at 2000 to the last frame at 2400.
  EXPECT_EQ(m->VideoSegments()[1].duration, 400);
  EXPECT_TRUE(Exists("cam1-2.m4v"));
  EXPECT_NE(Mpd().find("<S t=\"2000\" d=\"400\"/>"), std::string::npos) << Mpd();
}

TEST_F(DashMuxerTest, NothingWrittenBeforeFirstSegment) {
  auto m = Make(true, true);
  // Ten frames span 360 ms, too short for a cut. The init files exist by now, but the manifest
  // waits for a closed segment.
  Frames(*m, 0, 10, 25);
  EXPECT_EQ(Mpd(), "");
}

TEST(DashCodecs, CodecsStrings) {
  EXPECT_EQ(AvcCodecsString(100, 0, 31), "avc1.64001f");
  EXPECT_EQ(AvcCodecsString(0, 0, 0), "avc1.000000");
  EXPECT_EQ(HevcCodecsString(1, 93), "hvc1.1.4.L93.B0");
  struct {
    uint8_t aot;
    const char* want;
  } aac[] = {{2, "mp4a.40.2"}, {5, "mp4a.40.5"}, {29, "mp4a.40.29"}, {1, "unknown"}};
  for (auto& c : aac) EXPECT_EQ(AacCodecsString(c.aot), c.want);
}

}  // namespace
}  // namespace dash

namespace dash {
namespace {

// A stream folder that cannot exist (its parent is a file): every write fails, is returned,
// and the window still advances so numbers and timeline keep matching.
TEST(DashMuxerWriteFailure, FailuresAreReturnedAndWindowStaysConsistent) {
  ResetFileLayersForTesting();
  char tmpl[] = "/tmp/dashfail.XXXXXX";
  // mkstemp replaces the X characters in the array itself, so tmpl must be writable and holds the
  // real path afterwards.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Config cfg;
  // A folder below a regular file cannot be made by any user, so the test does not depend on
  // permissions.
  cfg.OutPath = tmpl;  // a regular file
  auto m = NewMuxer("cam1", cfg);
  m->Start();
  EXPECT_TRUE(static_cast<bool>(m->FeedVideoInitFmp4(std::vector<uint8_t>(8, 1), std::make_shared<fmp4::CodecH264>())));
  base::RtmpMsg key, inter;
  key.Header.MsgTypeId = inter.Header.MsgTypeId = base::kRtmpTypeIdVideo;
  const uint8_t k[] = {0x17, 1, 0, 0, 0}, p[] = {0x27, 1, 0, 0, 0};
  key.Payload = base::SharedBytes::Copy(std::span<const uint8_t>(k));
  inter.Payload = base::SharedBytes::Copy(std::span<const uint8_t>(p));
  int failures = 0;
  for (int i = 0; i <= 200; ++i) {
    fmp4::PartSample s;
    s.Dts = int64_t(i) * 40 * kMs;
    s.Payload = base::SharedBytes::Copy(std::string_view("x"));
    // Samples are gathered in memory, so only the calls that close a part touch the disk and can
    // return an error.
    if (m->FeedFragements(s, i % 25 == 0 ? key : inter)) ++failures;
  }
  EXPECT_EQ(failures, 4);  // cuts at 2 s, 4 s, 6 s, 8 s
  // Four segments stay below the threshold of 6, so failed ones are all still listed, numbered
  // from 1.
  ASSERT_EQ(m->VideoSegments().size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(m->VideoSegments()[i].id, i + 1);
  ::unlink(tmpl);
}

}  // namespace
}  // namespace dash
