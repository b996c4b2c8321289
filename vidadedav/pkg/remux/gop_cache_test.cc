#include <gtest/gtest.h>

#include "vidadedav/pkg/remux/dummy_audio_filter.h"
#include "vidadedav/pkg/remux/gop_cache.h"
#include "vidadedav/pkg/remux/lazy_rtmp_msg.h"
#include "vidadedav/pkg/rtmp/chunk_composer.h"
#include "vidadedav/pkg/rtmp/metadata.h"

namespace remux {
namespace {

using Bytes = std::vector<uint8_t>;

base::RtmpMsg Msg(uint8_t type, uint32_t ts, Bytes payload, int64_t sid = 1) {
  base::RtmpMsg m;
  m.Header.MsgTypeId = type;
  m.Header.TimestampAbs = ts;
  m.Header.MsgStreamId = sid;
  m.Header.MsgLen = static_cast<uint32_t>(payload.size());
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}
base::RtmpMsg Key(uint32_t ts) { return Msg(9, ts, {0x17, 1, 0, 0, 0, 0, 0, 0, 1, 0x65}); }
base::RtmpMsg Inter(uint32_t ts) { return Msg(9, ts, {0x27, 1, 0, 0, 0, 0, 0, 0, 1, 0x41}); }
base::RtmpMsg VSeq(uint32_t ts = 0) { return Msg(9, ts, {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1f}); }
base::RtmpMsg ASeq(uint8_t b = 0x10) { return Msg(8, 0, {0xAF, 0, b, 0x10}); }
base::RtmpMsg Audio(uint32_t ts) { return Msg(8, ts, {0xAF, 1, 0x21}); }
base::RtmpMsg Meta() {
  auto [b, err] = rtmp::BuildMetadata(1280, 720, 10, 7);
  return Msg(18, 0, b);
}

TEST(GopCache, KeepsNewestGops) {
  GopCacheMsg g("gop", "G1", 2, 0);
  EXPECT_TRUE(g.Feed(Inter(0)));  // before any key frame: not kept
  EXPECT_EQ(g.GetGopCount(), 0);
  for (uint32_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(g.Feed(Key(k * 100)));
    ASSERT_TRUE(g.Feed(Inter(k * 100 + 40)));
  }
  ASSERT_EQ(g.GetGopCount(), 2);
  EXPECT_EQ(g.GetGopDataAt(0)[0].Header.TimestampAbs, 100u);
  EXPECT_EQ(g.GetGopDataAt(1)[0].Header.TimestampAbs, 200u);
  EXPECT_EQ(g.GetGopDataAt(1).size(), 2u);
  EXPECT_TRUE(g.GetGopDataAt(2).empty());
  EXPECT_TRUE(g.GetGopDataAt(-1).empty());
  // Payloads are shared, not copied.
  auto k = Key(300);
  g.Feed(k);
  EXPECT_EQ(g.GetGopDataAt(1)[0].Payload.data(), k.Payload.data());
}

// A player that starts at a key frame begins with the sound of its time: sound that comes
// after the key frame but is older than it (RTP inputs send it in bunches) stays with the GOP
// before, and the GOP before keeps all of its own.
TEST(GopCache, SoundStaysWithTheGopItPlaysIn) {
  auto times = [](const std::vector<base::RtmpMsg>& gop) {
    std::vector<std::pair<uint8_t, uint32_t>> t;
    for (const auto& m : gop) t.emplace_back(m.Header.MsgTypeId, m.Header.TimestampAbs);
    return t;
  };
  GopCacheMsg g("gop", "G9", 2, 0);
  for (auto m : {Key(0), Audio(0), Key(2000), Audio(1900), Audio(1950), Audio(2001), Inter(2040), Audio(1990)}) g.Feed(m);
  ASSERT_EQ(g.GetGopCount(), 2);
  using T = std::vector<std::pair<uint8_t, uint32_t>>;
  EXPECT_EQ(times(g.GetGopDataAt(0)), (T{{9, 0}, {8, 0}, {8, 1900}, {8, 1950}}));
  // Once the GOP has sound of its own, what follows stays in arrival order.
  EXPECT_EQ(times(g.GetGopDataAt(1)), (T{{9, 2000}, {8, 2001}, {9, 2040}, {8, 1990}}));
  // Sound of the key frame's time that came before it (pictures later than their sound)
  // moves after the key frame; the sound before the key frame's time stays.
  GopCacheMsg early("gop", "G11", 2, 0);
  for (auto m : {Key(0), Audio(1960), Audio(1980), Audio(2000), Audio(2020), Key(2000), Inter(2040), Audio(2040)})
    early.Feed(m);
  EXPECT_EQ(times(early.GetGopDataAt(0)), (T{{9, 0}, {8, 1960}, {8, 1980}}));
  EXPECT_EQ(times(early.GetGopDataAt(1)), (T{{9, 2000}, {8, 2000}, {8, 2020}, {9, 2040}, {8, 2040}}));
  // With one GOP kept there is no GOP before: the late sound is not cached at all.
  GopCacheMsg one("gop", "G10", 1, 0);
  for (auto m : {Key(0), Key(2000), Audio(1900), Audio(2001)}) one.Feed(m);
  EXPECT_EQ(times(one.GetGopDataAt(0)), (T{{9, 2000}, {8, 2001}}));
}

TEST(GopCache, HeadersAndClear) {
  GopCacheMsg none("gop", "G2", 0, 0);
  none.Feed(Meta());
  none.Feed(VSeq());
  none.Feed(ASeq());
  none.Feed(Key(0));
  EXPECT_EQ(none.GetGopCount(), 0);
  EXPECT_TRUE(none.VideoSeqHeaderMsg && none.AacSeqHeaderMsg && none.MetaDataMsg);
  auto first = *none.AacSeqHeaderMsg;
  none.Feed(ASeq());  // same bytes: kept as it was
  EXPECT_EQ(none.AacSeqHeaderMsg->Payload.data(), first.Payload.data());
  none.Feed(ASeq(0x12));
  EXPECT_EQ(none.AacSeqHeaderMsg->Payload[2], 0x12);
  none.Clear();
  EXPECT_FALSE(none.VideoSeqHeaderMsg);
  EXPECT_FALSE(none.AacSeqHeaderMsg);
  EXPECT_TRUE(none.MetaDataMsg);
  EXPECT_TRUE(none.IsHaveAudio && none.IsHaveVideo);
}

TEST(GopCache, SingleGopLimit) {
  GopCacheMsg g("gop", "G3", 1, 3);
  EXPECT_TRUE(g.Feed(Key(0)));
  EXPECT_TRUE(g.Feed(Inter(40)));
  EXPECT_TRUE(g.Feed(Audio(41)));
  EXPECT_TRUE(g.Feed(Inter(80)));
  EXPECT_FALSE(g.Feed(Inter(120)));
  EXPECT_FALSE(g.Feed(Audio(121)));
  EXPECT_TRUE(g.Feed(Key(200)));
  EXPECT_EQ(g.GetGopDataAt(0).size(), 1u);
}

// Frames of a given payload size (the FLV video header, then filler).
base::RtmpMsg SizedVideo(bool key, uint32_t ts, size_t size) {
  Bytes b(size, 0);
  b[0] = key ? 0x17 : 0x27;
  b[1] = 1;
  return Msg(9, ts, std::move(b));
}

// Warning lines of a logger made for one test.
struct WarnCount {
  std::shared_ptr<int> n = std::make_shared<int>(0);
  vorniklog::Logger Logger() {
    auto [l, err] = vorniklog::New({[n = n](vorniklog::Option& o) {
      o.IsToStdout = false;
      o.HookBackendOutFn = [n](vorniklog::Level lv, std::span<const uint8_t>) { *n += lv == vorniklog::LevelWarn; };
    }});
    return l;
  }
};

// The byte bound drops a GOP that outgrows it whole (never a GOP cut short of its key frame),
// keeps nothing until the next key frame, leaves older GOPs alone and says so once per change.
TEST(GopCache, SingleGopByteBound) {
  constexpr size_t kFrame = 2048;
  struct Case {
    const char* name;
    int gopNum;
    int64_t maxBytes;
    size_t keySize;
    int framesPerGop;       // inter frames after each key frame
    int gops;
    int wantCount;          // GOPs held at the end
    int wantNewestLen;      // messages of the newest GOP held (0 when none)
    int wantWarnings;
  } cases[] = {
      {"fits", 1, 10 * int64_t(kFrame), kFrame, 9, 3, 1, 10, 0},
      {"outgrows every gop", 1, 10 * int64_t(kFrame), kFrame, 100, 3, 0, 0, 1},
      {"several gops fit", 3, 10 * int64_t(kFrame), kFrame, 9, 2, 2, 10, 0},
      {"key frame alone too big", 1, 4 * int64_t(kFrame), 5 * kFrame, 1, 2, 0, 0, 1},
      {"no bound", 1, 0, kFrame, 1000, 2, 1, 1001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarnCount w;
    GopCacheMsg g("gop", "G4", c.gopNum, 0, c.maxBytes);
    g.WithLog(w.Logger());
    uint32_t ts = 0;
    for (int k = 0; k < c.gops; ++k) {
      ASSERT_TRUE(g.Feed(SizedVideo(true, ts += 40, c.keySize)));
      for (int i = 0; i < c.framesPerGop; ++i) ASSERT_TRUE(g.Feed(SizedVideo(false, ts += 40, kFrame)));
    }
    ASSERT_EQ(g.GetGopCount(), c.wantCount);
    if (c.wantCount > 0) {
      const auto& newest = g.GetGopDataAt(c.wantCount - 1);
      EXPECT_EQ(static_cast<int>(newest.size()), c.wantNewestLen);
      EXPECT_TRUE(newest[0].IsVideoKeyNalu());
    }
    int64_t held = 0;
    for (int i = 0; i < g.GetGopCount(); ++i)
      for (const auto& m : g.GetGopDataAt(i)) held += static_cast<int64_t>(m.Payload.size());
    if (c.maxBytes) EXPECT_LE(held, c.maxBytes * c.gopNum);
    EXPECT_EQ(*w.n, c.wantWarnings);
  }
}

// After GOPs were dropped, one that fits is kept again, a later drop leaves the older GOP
// in place and is reported anew.
TEST(GopCache, ByteBoundRecovers) {
  WarnCount w;
  GopCacheMsg g("gop", "G5", 2, 0, 4096);
  g.WithLog(w.Logger());
  auto gop = [&](uint32_t ts, int inter) {
    g.Feed(SizedVideo(true, ts, 1024));
    for (int i = 0; i < inter; ++i) g.Feed(SizedVideo(false, ts + 40 * (i + 1), 1024));
  };
  gop(0, 10);
  EXPECT_EQ(g.GetGopCount(), 0);
  gop(1000, 2);
  EXPECT_EQ(g.GetGopCount(), 1);
  EXPECT_EQ(g.GetGopDataAt(0).size(), 3u);
  gop(2000, 1);  // the kept GOP has ended: back within the bound
  gop(3000, 10);
  ASSERT_EQ(g.GetGopCount(), 1);
  EXPECT_EQ(g.GetGopDataAt(0)[0].Header.TimestampAbs, 2000u);
  EXPECT_EQ(*w.n, 2);
}

// Every chunked form reads back through the chunk reader as the message it came from.
std::vector<base::RtmpMsg> Dechunk(const base::SharedBytes& b) {
  rtmp::ChunkComposer c;
  c.SetPeerChunkSize(4096);
  std::vector<base::RtmpMsg> out;
  EXPECT_FALSE(c.Feed(b, [&](rtmp::Stream& s) -> vornikerrors::Error {
    out.push_back(s.toAvMsg());
    return {};
  }));
  return out;
}

TEST(LazyRtmp, ChunkedOnceAndMetadataVariants) {
  Bytes big(10000, 0x5A);
  big[0] = 0xAF;
  LazyRtmpChunkDivider a(Msg(8, 40, big, 0));
  uint64_t before = LazyEncodeCount();
  const auto& c1 = a.GetEnsureWithSdf();
  const auto& c2 = a.GetEnsureWithSdf();
  EXPECT_EQ(c1.data(), c2.data());
  EXPECT_EQ(LazyEncodeCount() - before, 1u);
  EXPECT_EQ(c1.size(), 10000u + 12 + 1 + 1);
  auto back = Dechunk(c1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Header.Csid, 6);
  EXPECT_EQ(back[0].Header.MsgStreamId, 1);
  EXPECT_EQ(back[0].Payload.ToVector(), big);

  auto [sdf, err] = rtmp::MetadataEnsureWithSdf(Meta().Payload);
  auto meta = Msg(18, 0, sdf);
  LazyRtmpChunkDivider m(meta);
  auto plain = Dechunk(m.GetEnsureWithoutSdf());
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Header.MsgLen, meta.Header.MsgLen - 16);
  EXPECT_EQ(plain[0].Header.Csid, 5);
  auto with = Dechunk(m.GetEnsureWithSdf());
  EXPECT_EQ(with[0].Payload.ToVector(), sdf);
  EXPECT_EQ(meta.Payload.ToVector(), sdf);  // the message itself is unchanged

  LazyRtmpMsg2FlvTag t(meta);
  const auto& tag = t.GetEnsureWithoutSdf();
  EXPECT_EQ(tag.size(), sdf.size() - 16 + 15);
  EXPECT_EQ(tag.data(), t.GetEnsureWithoutSdf().data());
  auto v = RtmpMsg2FlvTag(Msg(9, 40, Bytes(100, 0x27)));
  EXPECT_EQ(v.Raw.size(), 115u);
  EXPECT_EQ(v.Header.Timestamp, 40u);
}

struct Collected {
  std::vector<base::RtmpMsg> out;
  std::function<void(base::RtmpMsg)> Sink() {
    return [this](base::RtmpMsg m) { out.push_back(std::move(m)); };
  }
};

TEST(DummyAudio, MakesAudioWhenNoneArrives) {
  Collected c;
  DummyAudioFilter f("G", 1000, c.Sink());
  f.Feed(Meta());
  f.Feed(VSeq(0));
  for (uint32_t ts = 0; ts <= 1000; ts += 40) f.Feed(ts == 0 ? Key(ts) : Inter(ts));
  f.Feed(Audio(1010));  // late real audio is dropped
  ASSERT_GE(c.out.size(), 4u);
  EXPECT_EQ(c.out[0].Header.MsgTypeId, 18);
  EXPECT_TRUE(c.out[1].IsAacSeqHeader());
  EXPECT_TRUE(c.out[2].IsVideoKeySeqHeader());
  EXPECT_EQ(c.out[3].Header.MsgTypeId, 8);
  EXPECT_EQ(c.out[3].Header.TimestampAbs, 0u);
  std::vector<uint32_t> audioTs;
  uint32_t lastVideo = 0;
  for (auto& m : c.out) {
    if (m.IsAudio() && !m.IsAacSeqHeader()) {
      audioTs.push_back(m.Header.TimestampAbs);
      EXPECT_EQ(m.Payload.size(), 8u);
    }
    if (m.IsVideo()) lastVideo = m.Header.TimestampAbs;
  }
  EXPECT_EQ(lastVideo, 1000u);
  ASSERT_GE(audioTs.size(), 4u);
  EXPECT_EQ((std::vector<uint32_t>(audioTs.begin(), audioTs.begin() + 4)), (std::vector<uint32_t>{0, 21, 42, 64}));
  EXPECT_LE(audioTs.back(), 1000u);
}

TEST(DummyAudio, RealAudioPassesEverything) {
  Collected c;
  DummyAudioFilter f("G", 1000, c.Sink());
  f.Feed(VSeq(0));
  f.Feed(Msg(15, 0, {1}));  // other types are dropped while waiting
  for (uint32_t ts = 0; ts < 500; ts += 40) f.Feed(ts == 0 ? Key(ts) : Inter(ts));
  f.Feed(Audio(500));
  f.Feed(Inter(520));
  ASSERT_EQ(c.out.size(), 1u + 13 + 1 + 1);
  EXPECT_TRUE(c.out[0].IsVideoKeySeqHeader());
  EXPECT_TRUE(c.out[14].IsAudio());
}

TEST(DummyAudio, ForwardJumpGivesOneFrame) {
  Collected c;
  DummyAudioFilter f("G", 0, c.Sink());
  f.Feed(Key(0));
  f.Feed(Inter(40));
  size_t n = c.out.size();
  f.Feed(Inter(100000));
  int audio = 0;
  for (size_t i = n; i < c.out.size(); ++i) audio += c.out[i].IsAudio();
  EXPECT_EQ(audio, 1);
}

}  // namespace
}  // namespace remux
