/*
 * Feeds hand-built RTMP messages through Muxer::Pack and checks the samples, the refusals and the
 * cached init segment, then writes a small file through FileWriter. Msg wraps raw payload bytes,
 * Avc adds the video header and 4-byte NAL lengths, and H264AndFlac supplies a muxer with both
 * tracks. Message times are in milliseconds, sample Dts in nanoseconds, durations and PTS offsets
 * in ticks of the track.
 */
#include "vidadedav/pkg/fmp4/muxer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vidadedav/pkg/remux/testdata.h"

namespace fmp4 {
namespace {

using Bytes = std::vector<uint8_t>;
namespace td = remux::testdata;
constexpr int64_t kMs = 1000000;

base::RtmpMsg Msg(uint8_t type, uint32_t ts, Bytes payload) {
  base::RtmpMsg m;
  m.Header = {type == 8 ? 6 : 7, static_cast<uint32_t>(payload.size()), type, 1, ts};
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}

// Bytes 2 to 4 hold cts as a 24-bit big-endian number; 80 gives 00 00 50.
base::RtmpMsg Avc(bool key, uint32_t ts, std::initializer_list<Bytes> nals, uint32_t cts = 0) {
  Bytes p = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, static_cast<uint8_t>(cts >> 16),
             static_cast<uint8_t>(cts >> 8), static_cast<uint8_t>(cts)};
  for (const auto& n : nals) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(n.size() >> s));
    p.insert(p.end(), n.begin(), n.end());
  }
  return Msg(9, ts, std::move(p));
}

const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kSlice = {0x41, 0x9A};

Muxer H264AndFlac() {
  Muxer m;
  auto v = std::make_shared<CodecH264>();
  v->SPS = td::kSps, v->PPS = td::kPps;
  m.AddVideoTrack(v);
  auto a = std::make_shared<CodecFLAC>();
  m.AddAudioTrack(a);
  return m;
}

TEST(Fmp4Muxer, FirstVideoMustBeKeyThenAnyFrame) {
  Muxer m = H264AndFlac();
  // Refused before the video timeline exists, so the key frame at 40 ms below still starts it at
  // Dts 0.
  auto r = m.Pack(Avc(false, 0, {kSlice}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "first video require key frame");
  auto k = m.Pack(Avc(true, 40, {kIdr}, 80));
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_FALSE(k->IsNonSyncSample);
  EXPECT_EQ(k->Dts, 0);
  EXPECT_EQ(k->Duration, 0u);
  EXPECT_EQ(k->PTSOffset, 80 * 90);
  auto n = m.Pack(Avc(false, 80, {kSlice}));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->IsNonSyncSample);
  // 80 - 40 = 40 ms, at 90 ticks per ms.
  EXPECT_EQ(n->Duration, 3600u);
  EXPECT_EQ(n->Dts, 40 * kMs);
}

TEST(Fmp4Muxer, KeyFrameGetsStoredParameterSetsInFront) {
  Muxer m = H264AndFlac();
  auto k = m.Pack(Avc(true, 0, {td::kSps, td::kPps, kIdr}));
  ASSERT_TRUE(k);
  // Sets sent in the message stay in place and the stored ones still go in front, so both appear
  // twice.
  std::vector<std::span<const uint8_t>> want = {td::kSps, td::kPps, td::kSps, td::kPps, kIdr};
  EXPECT_EQ(k->ToVector(), AVCCMarshal(want));
}

TEST(Fmp4Muxer, FlacDurationsAndIndependentTimelines) {
  Muxer m = H264AndFlac();
  // One header byte and 160 samples, which is 20 ms at 8 kHz; the later durations below are 160
  // for that reason.
  Bytes g711(161, 0xD5);
  g711[0] = 0x72;  // A-law, 8 kHz mono 16 bit
  std::vector<uint32_t> durations;
  for (uint32_t ts : {1000u, 1020u, 1040u}) {
    auto s = m.Pack(Msg(8, ts, g711));
    ASSERT_TRUE(s) << s.error().Text();
    durations.push_back(s->Duration);
    // 0xFF opens the sync code of a FLAC frame, so the G.711 bytes were encoded and not passed
    // through.
    EXPECT_EQ(s->Payload[0], 0xFF);
    EXPECT_EQ(s->Payload.size(), 331u + (ts > 1000 ? 1 : 0));
  }
  EXPECT_EQ(durations, (std::vector<uint32_t>{0, 160, 160}));
  // Video starting 500 ms later still starts at 0.
  auto k = m.Pack(Avc(true, 1500, {kIdr}));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Dts, 0);
}

TEST(Fmp4Muxer, RefusedMessages) {
  Muxer none;
  // Not a video message, so Pack hands it to FeedAudio, which reads the high half of 0x02 as codec
  // 0.
  base::RtmpMsg meta = Msg(18, 0, {0x02, 0x00, 0x01, 'x'});
  struct Case {
    Muxer* m;
    base::RtmpMsg msg;
    std::string want;
  };
  Muxer m = H264AndFlac();
  Muxer audioless;
  auto v = std::make_shared<CodecH264>();
  v->SPS = td::kSps, v->PPS = td::kPps;
  audioless.AddVideoTrack(v);
  Bytes seq = {0x17, 0x00, 0, 0, 0, 1, 0x64, 0, 0x0a, 0xFF, 0xE1};
  std::vector<Case> cases;
  cases.push_back({&m, meta, "invalid audio codec id: 0"});
  cases.push_back({&none, meta, "no audio track"});
  cases.push_back({&none, Avc(true, 0, {kIdr}), "no video track"});
  cases.push_back({&m, Msg(9, 0, seq), "invalid audio codec id: 1"});  // a sequence header goes to audio
  cases.push_back({&audioless, Msg(8, 0, {0xAF, 1, 2}), "no audio track"});
  cases.push_back({&m, Msg(8, 0, {0xAF}), "msg too short"});
  cases.push_back({&m, Msg(8, 0, {0x92, 1}), "invalid audio codec id: 9"});
  cases.push_back({&m, Msg(9, 0, {0x17, 1, 0}), "msg too short"});
  // The length field says 9 while one byte follows, so walking the units fails.
  cases.push_back({&m, Msg(9, 0, {0x17, 1, 0, 0, 0, 0, 0, 0, 9, 1}), "vaz: buffer too short"});
  for (auto& c : cases) {
    auto r = c.m->Pack(c.msg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want);
  }
  // G.711 on a track that is not FLAC
  Muxer aacMux;
  auto a = std::make_shared<CodecAAC>();
  a->AscData = td::kAsc;
  aacMux.AddAudioTrack(a);
  EXPECT_FALSE(aacMux.Pack(Msg(8, 0, {0x72, 1, 2})));
}

TEST(Fmp4Muxer, InitCachedAndAacSampleIsView) {
  Muxer m;
  auto a = std::make_shared<CodecAAC>();
  a->AscData = td::kAsc;
  aac::AscContext ctx;
  ASSERT_FALSE(ctx.Unpack(td::kAsc));
  a->Ctx = ctx;
  m.AddAudioTrack(a);
  EXPECT_EQ(m.AudioTimeScale(), 44100u);
  auto i1 = m.GetInitMp4();
  ASSERT_FALSE(i1.empty());
  EXPECT_EQ(m.GetInitMp4(), i1);
  auto msg = Msg(8, 0, {0xAF, 0x01, 0x21, 0x22});
  auto s = m.Pack(msg);
  ASSERT_TRUE(s);
  // Same address, so the payload shares the message's bytes past the two-byte AAC header.
  EXPECT_EQ(s->Payload.data(), msg.Payload.data() + 2);
  EXPECT_TRUE(s->IsNonSyncSample);
}

TEST(Fmp4Muxer, InitFailureIsRetried) {
  Muxer m;
  auto v = std::make_shared<CodecH264>();
  m.AddVideoTrack(v);  // no parameter sets
  EXPECT_TRUE(m.GetInitMp4().empty());
  // A failed build leaves the cache empty, so this call marshals again rather than returning a
  // stored result.
  EXPECT_TRUE(m.GetInitMp4().empty());
}

TEST(Fmp4FileWriter, WritesAndRefusesWithoutFile) {
  FileWriter w;
  // An Error that tests true is a failure: no file has been created yet.
  EXPECT_TRUE(w.Write(Bytes{1}));
  EXPECT_EQ(w.Name(), "");
  std::string path = ::testing::TempDir() + "/fmp4_file_writer.mp4";
  ASSERT_FALSE(w.Create(path));
  ASSERT_FALSE(w.Write(Bytes{1, 2, 3}));
  EXPECT_EQ(w.Name(), path);
  ASSERT_FALSE(w.Dispose());
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace fmp4
