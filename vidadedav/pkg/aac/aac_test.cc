/*
 * Checks the ASC and ADTS conversions against fixed bytes and by round trips, then the framing
 * done by Marshal. Most cases use object type 2, frequency index 4 and two channels, which pack to
 * 0x12 0x10, so the same two bytes recur as the expected ASC.
 */
#include "vidadedav/pkg/aac/aac.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/avc/errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AscContext, UnpackPack) {
  aac::AscContext c;
  ASSERT_FALSE(c.Unpack(Bytes{0x12, 0x10}));  // LC, 44100, stereo
  EXPECT_EQ(c.AudioObjectType, 2);
  EXPECT_EQ(c.SamplingFrequencyIndex, 4);
  EXPECT_EQ(c.ChannelConfiguration, 2);
  EXPECT_EQ(c.Pack(), (Bytes{0x12, 0x10}));
  EXPECT_EQ(*c.GetSamplingFrequency(), 44100);

  // HE-AAC with explicit SBR signalling: only the first 13 bits count.
  aac::AscContext he;
  // 0x2B 0x92 starts 00101 0111 0010, giving type 5, index 7 and 2 channels. Pack then returns two
  // bytes, without the rest of the input.
  ASSERT_FALSE(he.Unpack(Bytes{0x2B, 0x92, 0x08, 0x00, 0x00}));
  EXPECT_EQ(he.AudioObjectType, 5);
  EXPECT_EQ(he.Pack().size(), 2u);

  aac::AscContext shortAsc;
  EXPECT_TRUE(shortAsc.Unpack(Bytes{0x12}).Is(avc::ErrShortBuffer));
}

TEST(AscContext, SamplingFrequency) {
  aac::AscContext c;
  // 12 is the last index with a rate, so 12 and 13 test both sides of the limit.
  c.SamplingFrequencyIndex = 12;
  EXPECT_EQ(*c.GetSamplingFrequency(), 7350);
  c.SamplingFrequencyIndex = 13;
  auto r = c.GetSamplingFrequency();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(aac::ErrSamplingFrequencyIndex));
  c.SamplingFrequencyIndex = 15;
  EXPECT_FALSE(c.GetSamplingFrequency());
}

TEST(Adts, HeaderRoundTrip) {
  aac::AscContext c{2, 4, 2};
  // The frame length is 107: 107 >> 3 is 0x0D, and the low bits 3 << 5 | 0x1F give 0x7F. Profile 1
  // and index 4 make 0x40 | 0x10 = 0x50.
  EXPECT_EQ(c.PackAdtsHeader(100), (Bytes{0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}));
  Bytes small(6);
  EXPECT_TRUE(c.PackToAdtsHeader(small, 100).Is(avc::ErrShortBuffer));
  // A refused call must leave the caller's bytes as they were.
  EXPECT_EQ(small, Bytes(6, 0));

  aac::AdtsHeaderContext h;
  ASSERT_FALSE(h.Unpack(c.PackAdtsHeader(100)));
  EXPECT_EQ(h.AscCtx.AudioObjectType, 2);
  EXPECT_EQ(h.AscCtx.SamplingFrequencyIndex, 4);
  EXPECT_EQ(h.AscCtx.ChannelConfiguration, 2);
  EXPECT_EQ(h.FrameLength, 107);
  EXPECT_TRUE(h.Unpack(Bytes(6, 0xFF)).Is(avc::ErrShortBuffer));

  auto asc = aac::MakeAscWithAdtsHeader(c.PackAdtsHeader(10));
  ASSERT_TRUE(asc);
  EXPECT_EQ(*asc, (Bytes{0x12, 0x10}));
  auto sh = aac::MakeAudioDataSeqHeaderWithAdtsHeader(c.PackAdtsHeader(10));
  ASSERT_TRUE(sh);
  EXPECT_EQ(*sh, (Bytes{0xAF, 0x00, 0x12, 0x10}));
  EXPECT_FALSE(aac::MakeAudioDataSeqHeaderWithAsc(Bytes{0x12}));
  EXPECT_FALSE(aac::MakeAudioDataSeqHeaderWithAdtsHeader(Bytes{0xFF, 0xF1}));

  // A frame length beyond 13 bits keeps its low 13 bits.
  ASSERT_FALSE(h.Unpack(c.PackAdtsHeader(8185)));
  EXPECT_EQ(h.FrameLength, (8185 + 7) & 0x1FFF);
}

TEST(Adts, MarshalPackets) {
  Bytes au1 = {1, 2, 3}, au2 = {4};
  // The second packet covers the one count that differs from its configuration: 8 channels become
  // 7.
  aac::ADTSPackets pkts = {{2, 44100, 2, au1}, {2, 48000, 8, au2}};
  auto out = aac::Marshal(pkts);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u + 7 + 1 + 7);
  aac::AscContext c{2, 4, 2};
  Bytes first(out->begin(), out->begin() + 7);
  EXPECT_EQ(first, c.PackAdtsHeader(3));
  aac::AdtsHeaderContext h;
  // The second frame starts at 10, after a 7-byte header and 3 bytes of data.
  ASSERT_FALSE(h.Unpack(std::span<const uint8_t>(*out).subspan(10)));
  EXPECT_EQ(h.AscCtx.SamplingFrequencyIndex, 3);
  EXPECT_EQ(h.AscCtx.ChannelConfiguration, 7);
  EXPECT_EQ(h.FrameLength, 8);

  struct Case {
    aac::ADTSPacket pkt;
    std::string err;
  };
  const Case cases[] = {
      {{2, 44100, 7, au1}, "invalid channel count (7)"},
      {{2, 44100, 0, au1}, "invalid channel count (0)"},
      {{2, 44101, 2, au1}, "invalid sample rate: 44101"},
  };
  for (const auto& cs : cases) {
    // A good packet goes first, to show that a later bad one fails the whole call and no partial
    // stream is returned.
    auto r = aac::Marshal({{2, 44100, 2, au1}, cs.pkt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), cs.err);
  }
}

}  // namespace
