#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/mpegts/ts_demuxer.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace remux {
namespace {

using Bytes = std::vector<uint8_t>;

struct Pes {
  uint16_t pid;
  uint64_t pts, dts;
  bool key, boundary;
  Bytes raw;
  size_t packets;
};

struct Observer : IRtmp2MpegtsRemuxerObserver {
  Bytes patPmt;
  int patPmtCalls = 0;
  std::vector<Pes> pes;
  Bytes ts;
  void OnPatPmt(std::vector<uint8_t> b) override {
    ++patPmtCalls;
    patPmt = b;
    ts.insert(ts.end(), b.begin(), b.end());
  }
  void OnTsPackets(std::vector<uint8_t> p, const mpegts::Frame& f, bool boundary) override {
    EXPECT_EQ(p.size() % 188, 0u);
    pes.push_back({f.Pid, f.Pts, f.Dts, f.Key, boundary, Bytes(f.Raw.begin(), f.Raw.end()), p.size() / 188});
    ts.insert(ts.end(), p.begin(), p.end());
  }
};

base::RtmpMsg Msg(uint8_t type, uint32_t ts, Bytes payload) {
  base::RtmpMsg m;
  m.Header = {type == 8 ? 6 : 7, static_cast<uint32_t>(payload.size()), type, 1, ts};
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}

base::RtmpMsg AvcSeqHeader() { return Msg(9, 0, *avc::BuildSeqHeaderFromSpsPps(testdata::kSps, testdata::kPps)); }
base::RtmpMsg AacSeqHeader(uint32_t ts = 0) { return Msg(8, ts, *aac::MakeAudioDataSeqHeaderWithAsc(testdata::kAsc)); }

base::RtmpMsg Video(bool key, uint32_t ts, uint32_t cts, std::initializer_list<Bytes> nals) {
  Bytes p = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, static_cast<uint8_t>(cts >> 16),
             static_cast<uint8_t>(cts >> 8), static_cast<uint8_t>(cts)};
  for (const auto& n : nals) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(n.size() >> s));
    p.insert(p.end(), n.begin(), n.end());
  }
  return Msg(9, ts, std::move(p));
}

base::RtmpMsg Aac(uint32_t ts, size_t n = 20) {
  Bytes p = {0xAF, 0x01};
  p.resize(2 + n, 0x5A);
  return Msg(8, ts, std::move(p));
}

const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0xA0};
const Bytes kSlice = {0x41, 0x9A, 0x21};
const Bytes kSei = {0x06, 0x05, 0x01, 0xAA, 0x80};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
Bytes Sc4(const Bytes& n) { return Cat({{0, 0, 0, 1}, n}); }
Bytes Sc3(const Bytes& n) { return Cat({{0, 0, 1}, n}); }
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};

TEST(Rtmp2MpegtsRemuxer, FilterReleasesWhenBothCodecsKnown) {
  Observer o;
  auto rp = NewRtmp2MpegtsRemuxer(&o);
  Rtmp2MpegtsRemuxer& r = *rp;
  EXPECT_EQ(r.UniqueKey().rfind("RTMP2MPEGTS", 0), 0u);
  r.FeedRtmpMessage(AvcSeqHeader());
  EXPECT_EQ(o.patPmtCalls, 0);
  r.FeedRtmpMessage(AacSeqHeader());
  ASSERT_EQ(o.patPmtCalls, 1);
  ASSERT_EQ(o.patPmt.size(), 376u);
  EXPECT_EQ(Bytes(o.patPmt.begin(), o.patPmt.begin() + 188), mpegts::PackPat());
  EXPECT_EQ(Bytes(o.patPmt.begin() + 188, o.patPmt.end()), mpegts::PackPmt(7, 10));
  EXPECT_TRUE(o.pes.empty());  // sequence headers emit nothing
}

TEST(Rtmp2MpegtsRemuxer, VideoOnlyReleasedAtSixteenthMessage) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(AvcSeqHeader());
  r.FeedRtmpMessage(Video(true, 0, 0, {kIdr}));
  for (uint32_t i = 1; i < 14; ++i) r.FeedRtmpMessage(Video(false, i * 40, 0, {kSlice}));
  EXPECT_EQ(o.patPmtCalls, 0);
  r.FeedRtmpMessage(Video(false, 14 * 40, 0, {kSlice}));
  ASSERT_EQ(o.patPmtCalls, 1);
  EXPECT_EQ(o.patPmt[188 + 7], 0x12);  // the PMT lists video only
  ASSERT_EQ(o.pes.size(), 15u);
  EXPECT_EQ(o.pes[0].dts, 0u);
  EXPECT_EQ(o.pes[1].dts, 3600u);
}

// G.711 has no TS form that players decode: the PMT lists video alone, no audio PES is made,
// and every key frame can start a segment.
TEST(Rtmp2MpegtsRemuxer, G711IsLeftOutVideoGoesOn) {
  for (uint8_t soundByte : {uint8_t{0x72}, uint8_t{0x82}}) {  // A-law, mu-law
    Observer o;
    Rtmp2MpegtsRemuxer r(&o);
    r.FeedRtmpMessage(AvcSeqHeader());
    r.FeedRtmpMessage(Msg(8, 0, Bytes(161, soundByte)));
    ASSERT_EQ(o.patPmtCalls, 1) << "both codecs known";
    EXPECT_EQ(Bytes(o.patPmt.begin() + 188, o.patPmt.end()), mpegts::PackPmt(7, -1));
    r.FeedRtmpMessage(Video(true, 0, 0, {kIdr}));
    for (uint32_t i = 1; i <= 4; ++i) r.FeedRtmpMessage(Msg(8, i * 20, Bytes(161, soundByte)));
    r.FeedRtmpMessage(Video(true, 2000, 0, {kIdr}));
    r.FlushAudio();
    ASSERT_EQ(o.pes.size(), 2u);
    for (const auto& p : o.pes) {
      EXPECT_EQ(p.pid, mpegts::kPidVideo);
      EXPECT_TRUE(p.boundary);
    }
  }
}

TEST(Rtmp2MpegtsRemuxer, IdrAccessUnitLayout) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(AvcSeqHeader());
  r.FeedRtmpMessage(AacSeqHeader());
  r.FeedRtmpMessage(Video(true, 1000, 80, {kSei, kIdr}));
  ASSERT_EQ(o.pes.size(), 1u);
  Bytes spspps = Cat({Sc4(testdata::kSps), Sc4(testdata::kPps)});
  // delimiter, the SEI where it stood, the parameter sets right before the IDR slice
  EXPECT_EQ(o.pes[0].raw, Cat({kAud, Sc3(kSei), spspps, Sc3(kIdr)}));
  EXPECT_EQ(o.pes[0].dts, 0u);
  EXPECT_EQ(o.pes[0].pts, 7200u);
  EXPECT_TRUE(o.pes[0].key);
  EXPECT_TRUE(o.pes[0].boundary);
}

TEST(Rtmp2MpegtsRemuxer, InBandParameterSetsReplaceCachedOnes) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  Bytes sps2 = testdata::kSps;
  sps2.back() ^= 0x01;
  r.FeedRtmpMessage(AvcSeqHeader());
  r.FeedRtmpMessage(AacSeqHeader());
  r.FeedRtmpMessage(Video(true, 0, 0, {sps2, testdata::kPps, kIdr}));
  ASSERT_EQ(o.pes.size(), 1u);
  EXPECT_EQ(o.pes[0].raw, Cat({kAud, Sc4(sps2), Sc4(testdata::kPps), Sc3(kIdr)}));
}

TEST(Rtmp2MpegtsRemuxer, IdrWithoutParameterSetsIsDropped) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(AacSeqHeader());
  r.FeedRtmpMessage(Video(true, 0, 0, {kIdr}));
  EXPECT_EQ(o.patPmtCalls, 1);
  EXPECT_TRUE(o.pes.empty());
}

TEST(Rtmp2MpegtsRemuxer, AacRunsAndFlushBeforeVideo) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(AacSeqHeader(0));
  r.FeedRtmpMessage(AvcSeqHeader());
  r.FeedRtmpMessage(Video(true, 0, 0, {kIdr}));
  // frames every 23 ms: 0..138 ms stay in one run, 161 ms starts the next
  for (uint32_t t = 0; t <= 161; t += 23) r.FeedRtmpMessage(Aac(t));
  ASSERT_EQ(o.pes.size(), 2u);
  EXPECT_EQ(o.pes[1].pid, mpegts::kPidAudio);
  EXPECT_EQ(o.pes[1].pts, 0u);
  EXPECT_EQ(o.pes[1].raw.size(), 7u * (7 + 20));
  // every frame got its own ADTS header with its length
  EXPECT_EQ(o.pes[1].raw[0], 0xFF);
  EXPECT_EQ(((o.pes[1].raw[3] & 3) << 11) | (o.pes[1].raw[4] << 3) | (o.pes[1].raw[5] >> 5), 27);
  // a video frame more than 300 ms after the cached audio run flushes it first
  r.FeedRtmpMessage(Video(false, 500, 0, {kSlice}));
  ASSERT_EQ(o.pes.size(), 4u);
  EXPECT_EQ(o.pes[2].pid, mpegts::kPidAudio);
  EXPECT_EQ(o.pes[3].pid, mpegts::kPidVideo);
  // Dispose with an empty cache emits nothing; with frames, one last PES
  r.Dispose();
  EXPECT_EQ(o.pes.size(), 4u);
  r.FeedRtmpMessage(Aac(520));
  r.Dispose();
  EXPECT_EQ(o.pes.size(), 5u);
}

TEST(Rtmp2MpegtsRemuxer, AacSequenceHeaderNeverBecomesASample) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(Aac(0));  // before any configuration: dropped
  for (int i = 0; i < 15; ++i) r.FeedRtmpMessage(AacSeqHeader(static_cast<uint32_t>(i)));
  r.FeedRtmpMessage(Aac(20));
  r.Dispose();
  ASSERT_EQ(o.pes.size(), 1u);
  EXPECT_EQ(o.pes[0].raw.size(), 27u);
}

TEST(Rtmp2MpegtsRemuxer, TimestampJumps) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(AvcSeqHeader());
  r.FeedRtmpMessage(AacSeqHeader());
  r.FeedRtmpMessage(Video(true, 10000, 0, {kIdr}));
  r.FeedRtmpMessage(Video(false, 15000, 0, {kSlice}));  // 5 s later counts as 40 ms
  r.FeedRtmpMessage(Video(false, 14500, 0, {kSlice}));  // 500 ms back
  ASSERT_EQ(o.pes.size(), 3u);
  EXPECT_EQ(o.pes[1].dts, 3600u);
  EXPECT_EQ(static_cast<int64_t>(o.pes[2].dts), 3600 - 45000);
}

TEST(Rtmp2MpegtsRemuxer, ShortAndOddPayloadsAreDropped) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(AvcSeqHeader());
  r.FeedRtmpMessage(AacSeqHeader());
  r.FeedRtmpMessage(Msg(9, 0, {}));
  r.FeedRtmpMessage(Msg(8, 0, {}));
  r.FeedRtmpMessage(Msg(8, 0, {0x90, 'e'}));
  r.FeedRtmpMessage(Msg(9, 0, {0x17, 0x01, 0, 0, 0}));
  r.FeedRtmpMessage(Msg(9, 0, {0x17, 0x01, 0, 0, 0, 0, 0, 0, 9, 0x65}));  // length beyond payload
  r.FeedRtmpMessage(Msg(9, 0, {0x1D, 0x01, 0, 0, 0, 1, 2, 3}));           // AV1: ignored
  r.FeedRtmpMessage(Msg(18, 0, {0x02, 0x00}));
  EXPECT_TRUE(o.pes.empty());
}

TEST(Rtmp2MpegtsRemuxer, OutputReadsBackThroughTheTsReader) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(AvcSeqHeader());
  r.FeedRtmpMessage(AacSeqHeader());
  r.FeedRtmpMessage(Video(true, 0, 80, {kIdr}));
  r.FeedRtmpMessage(Aac(10));
  r.FeedRtmpMessage(Video(false, 40, 0, {kSlice}));
  r.Dispose();
  std::vector<std::tuple<uint8_t, int64_t, int64_t>> got;
  mpegts::Demuxer d;
  d.OnFrame = [&](uint8_t t, int64_t pts, int64_t dts, std::span<const uint8_t>) { got.emplace_back(t, pts, dts); };
  d.Feed(o.ts);
  d.Flush();
  std::vector<std::tuple<uint8_t, int64_t, int64_t>> want = {{0x1B, 7200, 0}, {0x1B, 3600, 3600}, {0x0F, 900, 900}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace remux

namespace remux {
namespace {

TEST(Rtmp2MpegtsRemuxer, AacRunsJoinWithoutGoingBackwards) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(AacSeqHeader(0));
  r.FeedRtmpMessage(AvcSeqHeader());
  // 44.1 kHz frames stamped in whole milliseconds (23.22 ms apart, rounded down)
  for (int k = 0; k < 20; ++k) r.FeedRtmpMessage(Aac(static_cast<uint32_t>(k * 1024 * 1000 / 44100)));
  r.Dispose();
  std::vector<const Pes*> audio;
  for (const auto& p : o.pes)
    if (p.pid == mpegts::kPidAudio) audio.push_back(&p);
  ASSERT_GE(audio.size(), 2u);
  uint64_t next = 0;
  for (const Pes* p : audio) {
    if (p != audio.front()) EXPECT_EQ(p->pts, next);  // exactly where the previous run ended
    next = p->pts + (p->raw.size() / 27) * 1024 * 90000 / 44100;
  }
}

}  // namespace
}  // namespace remux

namespace remux {
namespace {

// A stream interleaved by time, as encoders send it: 25 pictures a second with a key frame
// every 2 s, AAC at 44.1 kHz. A segment or an HTTP-TS player starts at a key frame, so all
// audio older than a key frame must have gone out before it, and the audio after it must begin
// at its time; video is never held back for audio, and each track's times rise.
TEST(Rtmp2MpegtsRemuxer, KeyFrameStartsAfterTheAudioBeforeIt) {
  Observer o;
  Rtmp2MpegtsRemuxer r(&o);
  r.FeedRtmpMessage(AacSeqHeader(0));
  r.FeedRtmpMessage(AvcSeqHeader());
  uint32_t nextVideo = 0, nextAudio = 0;
  int audioFrames = 0;
  while (nextVideo <= 4400) {
    if (nextAudio < nextVideo) {
      r.FeedRtmpMessage(Aac(nextAudio));
      nextAudio = static_cast<uint32_t>(++audioFrames * 1024 * 1000 / 44100);
      continue;
    }
    const size_t before = o.pes.size();
    r.FeedRtmpMessage(Video(nextVideo % 2000 == 0, nextVideo, 80, {nextVideo % 2000 == 0 ? kIdr : kSlice}));
    ASSERT_GT(o.pes.size(), before);
    EXPECT_EQ(o.pes.back().pid, mpegts::kPidVideo) << "video at " << nextVideo << " ms went out at once";
    nextVideo += 40;
  }
  r.Dispose();

  std::optional<uint64_t> keyDts;
  int keys = 0;
  std::map<uint16_t, uint64_t> lastDts;
  for (const Pes& p : o.pes) {
    if (auto it = lastDts.find(p.pid); it != lastDts.end()) EXPECT_GT(p.dts, it->second) << "pid " << p.pid;
    lastDts[p.pid] = p.dts;
    if (p.pid == mpegts::kPidVideo && p.key) {
      keyDts = p.dts;
      ++keys;
      EXPECT_TRUE(p.boundary);
      continue;
    }
    if (p.pid == mpegts::kPidAudio && keyDts) {
      // The first sound after a key frame is the AAC frame (23 ms) that begins at it.
      EXPECT_GE(p.pts, *keyDts) << "audio from " << p.pts / 90 << " ms after the key frame at " << *keyDts / 90;
      EXPECT_LT(p.pts, *keyDts + 2090) << "audio from " << p.pts / 90 << " ms after the key frame at "
                                       << *keyDts / 90;
      keyDts.reset();
    }
  }
  EXPECT_EQ(keys, 3);
}

}  // namespace
}  // namespace remux

namespace remux {
namespace {

// Both tracks on one timeline from the first message of either, as a remuxer made for one
// player meets them (a key frame first, then the sound that happens to follow it).
TEST(Rtmp2MpegtsRemuxer, TracksShareOneTimeline) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, uint32_t>> msgs;  // 'v' key frame or 'a' AAC frame, timestamp
    uint64_t videoDts, audioPts;                  // of the first PES of each (90 kHz)
  } cases[] = {
      {"sound 10 ms after the picture", {{'v', 1000}, {'a', 1010}}, 0, 900},
      {"sound from before the picture is left out", {{'v', 1000}, {'a', 900}, {'a', 1023}}, 0, 2070},
      {"sound first, the picture 500 ms later", {{'a', 1000}, {'v', 1500}}, 45000, 0},
      {"sound 5 s older: another timeline, starts at 0", {{'v', 10000}, {'a', 5000}}, 0, 0},
  };
  for (const auto& c : cases) {
    Observer o;
    Rtmp2MpegtsRemuxer r(&o);
    r.FeedRtmpMessage(AacSeqHeader());
    r.FeedRtmpMessage(AvcSeqHeader());
    for (auto [kind, ts] : c.msgs) r.FeedRtmpMessage(kind == 'v' ? Video(true, ts, 0, {kIdr}) : Aac(ts));
    r.Dispose();
    std::optional<uint64_t> video, audio;
    for (const Pes& p : o.pes) {
      if (p.pid == mpegts::kPidVideo && !video) video = p.dts;
      if (p.pid == mpegts::kPidAudio && !audio) audio = p.pts;
    }
    EXPECT_EQ(video, c.videoDts) << c.name;
    EXPECT_EQ(audio, c.audioPts) << c.name;
  }
}

}  // namespace
}  // namespace remux
