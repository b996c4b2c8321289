/*
 * Feeds hand-built packets to the remuxer and checks the RTMP messages that come out, down to
 * single bytes where the FLV tag header matters. The tests collect messages in a Sink, choose the
 * input format where the default does not fit, feed packets, then read headers and payloads by
 * index. The remuxer keeps parameter sets between packets, so the order of feeds inside a test is
 * significant, and an index counts every message since the Sink was built.
 */
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace remux {
namespace {

using Bytes = std::vector<uint8_t>;

struct Sink {
  std::vector<base::RtmpMsg> msgs;
  AvPacket2RtmpRemuxer r;
  Sink() {
    // The callback keeps this Sink's address, so a Sink must stay where it was built: a copy's
    // remuxer would still append to the first one's msgs.
    r.WithOnRtmpMsg([this](base::RtmpMsg m) { msgs.push_back(std::move(m)); });
  }
  Bytes payload(size_t i) const { return msgs.at(i).Payload.ToVector(); }
};

// A negative pts means "same as ts", which gives a composition time of 0; a really negative
// presentation time cannot be expressed here.
base::AvPacket Pkt(base::AvPacketPt pt, int64_t ts, Bytes payload, int64_t pts = -1, bool one = false) {
  base::AvPacket p;
  p.PayloadType = pt;
  p.Timestamp = ts;
  p.Pts = pts < 0 ? ts : pts;
  p.OnePacket = one;
  p.Payload = base::SharedBytes::Adopt(std::move(payload));
  return p;
}

Bytes Annexb(std::initializer_list<Bytes> nals) {
  Bytes b;
  for (const auto& n : nals) {
    b.insert(b.end(), {0, 0, 0, 1});
    b.insert(b.end(), n.begin(), n.end());
  }
  return b;
}

// The low five bits of the first byte are the H.264 unit type: 0x65 gives 5 (IDR), 0x06 gives 6
// (SEI), 0x41 gives 1 (non-IDR slice).
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSei = {0x06, 0x05, 0x01};
const Bytes kP = {0x41, 0x9A};

void AnnexbOption(base::AvPacketStreamOption* o) {
  o->VideoFormat = base::kAvPacketFormatAnnexb;
  o->AudioFormat = base::kAvPacketFormatAdts;
}

TEST(AvPacket2RtmpRemuxer, AnnexbKeyFrameGivesSeqHeaderThenFrame) {
  Sink s;
  s.r.WithOption(AnnexbOption);
  s.r.FeedAvPacket(Pkt(96, 40, Annexb({{0x09, 0xF0}})));
  EXPECT_TRUE(s.msgs.empty());  // a delimiter alone yields nothing
  s.r.FeedAvPacket(Pkt(96, 80, Annexb({testdata::kSps, testdata::kPps, kIdr})));
  ASSERT_EQ(s.msgs.size(), 2u);
  EXPECT_EQ(s.payload(0), *avc::BuildSeqHeaderFromSpsPps(testdata::kSps, testdata::kPps));
  EXPECT_EQ(s.msgs[0].Header.TimestampAbs, 80u);
  EXPECT_EQ(s.msgs[0].Header.Csid, 7);
  // 0x17 is key frame plus AVC, 0x01 marks NAL units, then come three bytes of composition time
  // and the four-byte length 4. That makes 5 + 4 + 4 = 13 bytes, so the parameter sets are not
  // repeated in the frame.
  EXPECT_EQ(s.payload(1), (Bytes{0x17, 0x01, 0, 0, 0, 0, 0, 0, 4, 0x65, 0x88, 0x84, 0x21}));
  EXPECT_EQ(s.msgs[1].Header.MsgLen, 13u);
  EXPECT_EQ(s.msgs[1].Header.MsgStreamId, 1);
  // the last unit decides the frame type
  s.r.FeedAvPacket(Pkt(96, 120, Annexb({kIdr, kSei})));
  EXPECT_EQ(s.payload(2)[0], 0x27);
}

TEST(AvPacket2RtmpRemuxer, ParameterSetsAcrossPackets) {
  Sink s;
  s.r.WithOption(AnnexbOption);
  s.r.FeedAvPacket(Pkt(96, 10, Annexb({testdata::kSps})));
  EXPECT_TRUE(s.msgs.empty());
  s.r.FeedAvPacket(Pkt(96, 20, Annexb({testdata::kPps})));
  ASSERT_EQ(s.msgs.size(), 1u);
  // The header takes the time of the packet that completed the pair, 20, not that of the SPS.
  EXPECT_EQ(s.msgs[0].Header.TimestampAbs, 20u);
  EXPECT_TRUE(s.msgs[0].IsAvcKeySeqHeader());
}

TEST(AvPacket2RtmpRemuxer, CompositionTimeKeepsBFrameOrder) {
  Sink s;
  s.r.WithOption(AnnexbOption);
  s.r.FeedAvPacket(Pkt(96, 1000, Annexb({kP}), 1080));
  ASSERT_EQ(s.msgs.size(), 1u);
  // Composition time is Pts minus Timestamp: 1080 - 1000 = 80.
  EXPECT_EQ(s.msgs[0].Cts(), 80u);
  EXPECT_EQ(s.msgs[0].Pts(), 1080u);
  s.r.FeedAvPacket(Pkt(96, 1040, Annexb({kP}), 1040));
  EXPECT_EQ(s.msgs[1].Cts(), 0u);
}

TEST(AvPacket2RtmpRemuxer, OnePacketAndLengthPrefixed) {
  Sink one;
  one.r.WithOption(AnnexbOption);
  // With OnePacket set only the leading start code is removed, leaving 8 - 3 = 5 bytes. The 00 00
  // 01 further in stays payload and must not split the unit.
  one.r.FeedAvPacket(Pkt(96, 0, Bytes{0, 0, 1, 0x41, 0x00, 0x00, 0x01, 0x02}, -1, true));
  ASSERT_EQ(one.msgs.size(), 1u);
  EXPECT_EQ(one.payload(0), (Bytes{0x27, 1, 0, 0, 0, 0, 0, 0, 5, 0x41, 0x00, 0x00, 0x01, 0x02}));
  one.r.FeedAvPacket(Pkt(96, 0, Bytes{0x41, 0x42}, -1, true));  // no start code: dropped
  EXPECT_EQ(one.msgs.size(), 1u);
  Sink avcc;
  // No option is set, so this also pins length-prefixed units as the default format.
  avcc.r.FeedAvPacket(Pkt(98, 5, Bytes{0, 0, 0, 3, 0x26, 0x01, 0xAF}));
  ASSERT_EQ(avcc.msgs.size(), 1u);
  EXPECT_EQ(avcc.payload(0)[0], 0x1C);
  avcc.r.FeedAvPacket(Pkt(98, 5, Bytes{0, 0, 0, 9, 0x26}));  // broken length: dropped
  EXPECT_EQ(avcc.msgs.size(), 1u);
}

TEST(AvPacket2RtmpRemuxer, HevcParameterSets) {
  Sink s;
  s.r.WithOption(AnnexbOption);
  s.r.FeedAvPacket(Pkt(98, 7, Annexb({testdata::kVps, testdata::kHevcSps, testdata::kHevcPps, {0x26, 0x01, 0xAF}})));
  ASSERT_EQ(s.msgs.size(), 2u);
  EXPECT_TRUE(s.msgs[0].IsHevcKeySeqHeader());
  EXPECT_TRUE(s.msgs[1].IsHevcKeyNalu());
}

TEST(AvPacket2RtmpRemuxer, AudioPayloads) {
  Sink s;
  s.r.WithOption(AnnexbOption);
  // The ADTS length field spans bytes 3 to 5: (0x01 << 3) | (0x9F >> 5) = 12, the whole frame.
  // Taking off the 7-byte header leaves the five bytes expected after 0xAF 0x01.
  Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x9F, 0xFC, 1, 2, 3, 4, 5};  // 12 bytes
  s.r.FeedAvPacket(Pkt(97, 10, adts));
  ASSERT_EQ(s.msgs.size(), 2u);
  EXPECT_TRUE(s.msgs[0].IsAacSeqHeader());
  EXPECT_EQ(s.payload(1), (Bytes{0xAF, 0x01, 1, 2, 3, 4, 5}));
  s.r.FeedAvPacket(Pkt(97, 20, Bytes(adts.begin(), adts.begin() + 11)));
  EXPECT_EQ(s.msgs.size(), 2u);  // shorter than 12 bytes: dropped
  s.r.FeedAvPacket(Pkt(100, 30, Bytes(6, 9)));
  EXPECT_EQ(s.msgs.back().Payload.size(), 11u);
  EXPECT_EQ(s.msgs.back().AudioCodecId(), 50);
  s.r.FeedAvPacket(Pkt(0, 40, Bytes(160, 0xFF)));
  EXPECT_EQ(s.payload(s.msgs.size() - 1)[0], 0x82);
  // 0x100000028 is 2^32 + 40, so the 32-bit header field wraps to 40.
  s.r.FeedAvPacket(Pkt(8, 0x100000028LL, Bytes(160, 0xD5)));
  EXPECT_EQ(s.payload(s.msgs.size() - 1)[0], 0x72);
  EXPECT_EQ(s.msgs.back().Header.TimestampAbs, 0x28u);  // low 32 bits
  EXPECT_EQ(s.msgs.back().Header.Csid, 6);
  size_t n = s.msgs.size();
  s.r.FeedAvPacket(Pkt(102, 50, Bytes(10, 1)));  // AV1: unsupported
  EXPECT_EQ(s.msgs.size(), n);
}

TEST(AvPacket2RtmpRemuxer, InitWithAvConfigAndMetadata) {
  std::vector<std::tuple<int, int, int, int>> calls;
  // The builder is shared by all remuxers and refers to the local calls, so it must be removed
  // before this test ends. Removing it early also keeps metadata out of the second Sink's count.
  SetMetadataBuilder([&](int w, int h, int a, int v) -> std::expected<std::vector<uint8_t>, vornikerrors::Error> {
    calls.emplace_back(w, h, a, v);
    return Bytes{0x02, 0x00, 0x0A};
  });
  Sink s;
  s.r.InitWithAvConfig(testdata::kAsc, std::nullopt, std::nullopt, std::nullopt);
  SetMetadataBuilder(nullptr);
  ASSERT_EQ(s.msgs.size(), 2u);
  EXPECT_EQ(s.msgs[0].Header.MsgTypeId, 18);
  EXPECT_EQ(s.msgs[0].Header.Csid, 5);
  EXPECT_TRUE(s.msgs[1].IsAacSeqHeader());
  EXPECT_EQ(s.msgs[1].Header.TimestampAbs, 0u);
  ASSERT_EQ(calls.size(), 1u);
  // Without an SPS the size and the video codec stay at -1; 10 is the FLV id of AAC.
  EXPECT_EQ(calls[0], std::make_tuple(-1, -1, 10, -1));
  Sink none;
  none.r.InitWithAvConfig(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(none.msgs.empty());
  AvConfig cfg;
  cfg.Sps = testdata::kSps;
  cfg.Pps = testdata::kPps;
  none.r.OnSdp(cfg);
  ASSERT_EQ(none.msgs.size(), 1u);
  EXPECT_TRUE(none.msgs[0].IsAvcKeySeqHeader());
}

}  // namespace
}  // namespace remux
