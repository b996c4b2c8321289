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
