/*
 * Feeds short hand-written byte strings to the AV1 parsers and the OBU splitter and marshaller,
 * and compares decoded fields, exact error texts and buffer positions. One captured sequence
 * header serves several tests: it is decoded as it is, damaged by changing or cutting bytes, and
 * embedded behind a configuration record or a temporal delimiter. Error texts are compared
 * literally, so rewording a message in the parser breaks these tests.
 */
#include "vidadedav/pkg/av1/sequence_header.h"

#include <gtest/gtest.h>

namespace av1 {
namespace {

using Bytes = std::vector<uint8_t>;

// libaom, 642x362, profile 0: temporal delimiter, then the sequence header OBU (with size).
const Bytes kTd = {0x12, 0x00};
// The second byte, 0x0b, is the size: 11 bytes follow it, 13 in total. Tests below overwrite that
// byte.
const Bytes kSeqObu = {0x0a, 0x0b, 0x00, 0x00, 0x00, 0x0c, 0xc5, 0x03, 0x69, 0x36, 0xbe, 0x40, 0x10};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

TEST(OBUSequenceHeader, RealLibaomHeader) {
  OBUSequenceHeader h;
  ASSERT_FALSE(h.Unmarshal(kSeqObu));
  EXPECT_EQ(h.SeqProfile, 0);
  EXPECT_EQ(h.Width(), 642u);
  EXPECT_EQ(h.Height(), 362u);
  ASSERT_EQ(h.SeqLevelIdx.size(), 1u);
  EXPECT_EQ(h.ColorConfig.BitDepth, 8);
  EXPECT_TRUE(h.ColorConfig.SubsamplingX);
  EXPECT_TRUE(h.ColorConfig.SubsamplingY);
}

TEST(OBUSequenceHeader, Errors) {
  Bytes wrongSize = kSeqObu;
  wrongSize[1] = 0x0c;  // says 12, 11 follow
  OBUSequenceHeader h;
  EXPECT_EQ(h.Unmarshal(wrongSize).Text(), "wrong buffer size: expected 12, got 11");
  EXPECT_EQ(h.Unmarshal(Bytes{0x08}).Text(), "not enough bits");
  EXPECT_EQ(h.Unmarshal(Bytes{0x0a, 0x01, 0x00}).Text(), "not enough bits");
  // 0x0c is type 1 with the extension bit (0x04) set; 0x8a on the next line has the top bit set.
  EXPECT_EQ(h.Unmarshal(Bytes{0x0c, 0x00}).Text(), "extension flag is not supported yet");
  EXPECT_EQ(h.Unmarshal(Bytes{0x8a}).Text(), "forbidden bit is set");
  // Every cut of the real header fails cleanly.
  for (size_t n = 2; n < kSeqObu.size(); ++n) {
    Bytes cut(kSeqObu.begin(), kSeqObu.begin() + n);
    // The size byte is corrected for each cut, so the failure has to come from the truncated
    // payload and not from the size check.
    cut[1] = static_cast<uint8_t>(n - 2);
    EXPECT_TRUE(h.Unmarshal(cut)) << n;
  }
}

TEST(AV1CodecConfigurationRecord, Unmarshal) {
  Bytes rec = Cat({{0x81, 0x00, 0x0C, 0x00}, kSeqObu});
  AV1CodecConfigurationRecord r;
  ASSERT_FALSE(r.Unmarshal(rec));
  EXPECT_EQ(r.SeqProfile, 0);
  EXPECT_EQ(r.SeqLevelIdx0, 0);
  EXPECT_EQ(r.ChromaSubsamplingX, 1);
  EXPECT_EQ(r.ChromaSubsamplingY, 1);
  // ConfigOBUs is a view that starts behind the four fixed bytes, so rec has to outlive r.
  EXPECT_EQ(r.ConfigOBUs.data(), rec.data() + 4);
  EXPECT_EQ(r.SequenceHeader.Width(), 642u);

  struct Case {
    Bytes in;
    std::string err;
  };
  // Each input breaks one thing: nothing after the fixed bytes, marker bit clear (0x01), version 2
  // (0x82), and an OBU that is no sequence header.
  const Case cases[] = {
      {{0x81, 0x00, 0x0C, 0x00}, "not enough bytes"},
      {{0x01, 0x00, 0x0C, 0x00}, "invalid marker value found in AV1CodecConfigurationRecord"},
      {{0x82, 0x00, 0x0C, 0x00}, "unsupported AV1CodecConfigurationRecord version"},
      {Cat({{0x81, 0x00, 0x0C, 0x00}, kTd}), "sequence header not found"},
  };
  for (const auto& c : cases) {
    AV1CodecConfigurationRecord x;
    EXPECT_EQ(x.Unmarshal(c.in).Text(), c.err);
  }
  EXPECT_TRUE(AV1CodecConfigurationRecord().Unmarshal(Bytes{0x81, 0x00}));
}

TEST(LEB128Unmarshal, Values) {
  auto v = LEB128Unmarshal(Bytes{0xE5, 0x8E, 0x26});
  ASSERT_TRUE(v);
  // Seven bits per byte, lowest first: 0x65 + 0x0E * 128 + 0x26 * 16384 = 101 + 1792 + 622592.
  EXPECT_EQ(v->value, 624485u);
  EXPECT_EQ(v->length, 3u);
  EXPECT_EQ(LEB128Unmarshal(Bytes{0x80}).error().Text(), "not enough bytes");
  // All nine bytes ask for a continuation, yet reading stops with success after eight.
  auto eight = LEB128Unmarshal(Bytes(9, 0xFF));
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->length, 8u);
}

TEST(BitstreamMarshal, AddsSizeFields) {
  auto b = BitstreamMarshal({{0x08, 0xAA, 0xBB}});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Bytes{0x0A, 0x02, 0xAA, 0xBB}));
  Bytes big(200, 0x55);
  big[0] = 0x30;
  auto b2 = BitstreamMarshal({big, {0x12, 0x00}});
  ASSERT_TRUE(b2);
  // The 199 payload bytes need a two-byte size: 199 = 71 + 128, giving 0xC7 0x01. The second OBU
  // already has its size field and stays two bytes long.
  ASSERT_EQ(b2->size(), 200u + 2 + 2);
  EXPECT_EQ((*b2)[0], 0x32);
  EXPECT_EQ((*b2)[1], 0xC7);
  EXPECT_EQ((*b2)[2], 0x01);
  // Round trip through the splitter.
  auto obus = BitstreamUnmarshal(*b2, true);
  ASSERT_TRUE(obus);
  EXPECT_EQ((*obus)[0], big);
  EXPECT_FALSE(BitstreamMarshal({{0x8a}}));
}

TEST(IsKeyFrame, SequenceHeaderMarksKeyFrame) {
  EXPECT_TRUE(IsKeyFrame({{0x10}, {0x08, 0x00}, {0x30, 0x01}}));
  EXPECT_FALSE(IsKeyFrame({{0x10}, {0x30, 0x01}}));
  // The malformed element makes the answer false although a sequence header follows it.
  EXPECT_FALSE(IsKeyFrame({{0x10}, {0x8a}, {0x08}}));
  auto seq = AV1FindSequenceHeader(Cat({kTd, kSeqObu}));
  ASSERT_TRUE(seq);
  EXPECT_EQ((*seq)[0], 0x08);
  // The size byte is dropped and its flag cleared, so 13 bytes become 12 and 0x0a becomes 0x08.
  EXPECT_EQ(seq->size(), 12u);
}

}  // namespace
}  // namespace av1
