#include "vidadedav/pkg/remux/rtmp2dash_remuxer.h"

#include <gtest/gtest.h>

#include "tests/fmp4/boxes.h"
#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/fmp4/part.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace remux {
namespace {

using Bytes = std::vector<uint8_t>;

struct Observer : IRtmp2DashMuxerObserver {
  std::vector<std::string> events;
  Bytes vinit, ainit;
  fmp4::CodecPtr vcodec, acodec;
  std::vector<std::pair<fmp4::PartSample, base::RtmpMsg>> samples;
  void OnDashAudioInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr c) override {
    events.push_back("ainit");
    ainit = std::move(init);
    acodec = c;
  }
  void OnDashSample(const fmp4::PartSample& s, const base::RtmpMsg& m) override {
    events.push_back(m.IsVideo() ? "v" : "a");
    samples.emplace_back(s, m);
  }
  void OnDashVideoInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr c) override {
    events.push_back("vinit");
    vinit = std::move(init);
    vcodec = c;
  }
};

base::RtmpMsg Msg(uint8_t type, uint32_t ts, Bytes payload) {
  base::RtmpMsg m;
  m.Header = {type == 8 ? 6 : 7, static_cast<uint32_t>(payload.size()), type, 1, ts};
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}
base::RtmpMsg AvcSeq() { return Msg(9, 0, *avc::BuildSeqHeaderFromSpsPps(testdata::kSps, testdata::kPps)); }
base::RtmpMsg AacSeq() { return Msg(8, 0, *aac::MakeAudioDataSeqHeaderWithAsc(testdata::kAsc)); }
base::RtmpMsg Frame(bool key, uint32_t ts) {
  return Msg(9, ts, {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 2, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88});
}
base::RtmpMsg Aac(uint32_t ts) { return Msg(8, ts, {0xAF, 1, 0x21, 0x10}); }

TEST(Rtmp2DashRemuxer, H264AndAacInitsThenSamplesInInputOrder) {
  Observer o;
  Rtmp2DashRemuxer r(&o);
  r.FeedRtmpMessage(Frame(false, 0));  // before the first key frame: no sample
  r.FeedRtmpMessage(AvcSeq());
  r.FeedRtmpMessage(AacSeq());
  r.FeedRtmpMessage(Aac(0));
  r.FeedRtmpMessage(Frame(true, 0));
  r.FeedRtmpMessage(Aac(23));
  r.FeedRtmpMessage(Frame(false, 40));
  EXPECT_EQ(o.events, (std::vector<std::string>{"vinit", "ainit", "a", "v", "a", "v"}));
  ASSERT_NE(dynamic_cast<const fmp4::CodecH264*>(o.vcodec.get()), nullptr);
  ASSERT_NE(dynamic_cast<const fmp4::CodecAAC*>(o.acodec.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const fmp4::CodecH264&>(*o.vcodec).SPS, testdata::kSps);
  EXPECT_EQ(fmp4peer::FindBoxes(o.vinit, "trak").size(), 1u);
  EXPECT_EQ(fmp4peer::FindBoxes(o.vinit, "avc1").size(), 1u);
  EXPECT_EQ(fmp4peer::FindBoxes(o.ainit, "mp4a").size(), 1u);
  EXPECT_EQ(o.samples[1].second.Header.TimestampAbs, 0u);
  EXPECT_FALSE(o.samples[1].first.IsNonSyncSample);
}

TEST(Rtmp2DashRemuxer, AudioOnlyInitAfter16Messages) {
  Observer o;
  Rtmp2DashRemuxer r(&o);
  r.FeedRtmpMessage(AacSeq());
  for (uint32_t i = 0; i < 15; ++i) r.FeedRtmpMessage(Aac(i * 23));
  EXPECT_TRUE(o.events.empty());
  r.FeedRtmpMessage(Aac(15 * 23));
  ASSERT_EQ(o.events.size(), 17u);
  EXPECT_EQ(o.events[0], "ainit");
  EXPECT_EQ(o.vcodec, nullptr);
}

TEST(Rtmp2DashRemuxer, Av1SequenceHeaderIsTheRecordBehindTheFiveByteHeader) {
  Observer o;
  Rtmp2DashRemuxer r(&o);
  Bytes rec = {0x81, 0x00, 0x0C, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24, 0xCF, 0x7F, 0x0D, 0xBF, 0xFF, 0x30, 0x08};
  Bytes p = {0x90, 'a', 'v', '0', '1'};  // enhanced key frame, sequence start
  p.insert(p.end(), rec.begin(), rec.end());
  r.FeedRtmpMessage(Msg(9, 0, p));
  for (uint32_t i = 0; i < 16; ++i) r.FeedRtmpMessage(Aac(i * 23));
  ASSERT_FALSE(o.events.empty());
  EXPECT_EQ(o.events[0], "vinit");
  auto* av1 = dynamic_cast<const fmp4::CodecAV1*>(o.vcodec.get());
  ASSERT_NE(av1, nullptr);
  EXPECT_EQ(av1->SequenceHeader, rec);
}

// Each track's init segment followed by its samples, one fragment per sample, decodes in
// ffmpeg.
TEST(Rtmp2DashRemuxer, PeerFfmpegDecodesEachTrack) {
  fmp4peer::TempDir dir;
  std::string flv = dir / "in.flv";
  ASSERT_TRUE(fmp4peer::MakeFlv(flv, "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a pcm_mulaw -ar 8000", 2.0));
  Observer o;
  Rtmp2DashRemuxer r(&o);
  for (const auto& m : fmp4peer::ReadFlvAsRtmp(flv)) r.FeedRtmpMessage(m);
  Bytes v = o.vinit, a = o.ainit;
  uint64_t id = 0;
  for (const auto& [s, m] : o.samples) {
    fmp4::MuxerPart p(id++, 8000);
    if (m.IsVideo()) {
      p.WriteVideo(s);
    } else {
      p.WriteAudio(s);
    }
    ASSERT_FALSE(p.Encode(0, true));
    Bytes& out = m.IsVideo() ? v : a;
    out.insert(out.end(), p.Bytes().begin(), p.Bytes().end());
  }
  for (auto* b : {&v, &a}) {
    std::string path = dir / (b == &v ? "v.mp4" : "a.mp4");
    fmp4peer::WriteFile(path, *b);
    auto d = fmp4peer::Run("ffmpeg -v error -i " + path + " -f null -");
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, "") << path;
  }
}

}  // namespace
}  // namespace remux
