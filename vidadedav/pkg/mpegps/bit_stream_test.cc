/*
 * Checks the bit reader, the start-code search, the NAL type helpers and the bit writer against
 * values worked out by hand. Short byte vectors are read or written, and many checks look at the
 * cursor as well as the value, because the next operation starts where the last one stopped. The
 * final test feeds the writer's output to the reader, so the two must agree on bit order.
 */
#include "vidadedav/pkg/mpegps/bit_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vidadedav/pkg/mpegps/bit_stream_writer.h"

namespace mpegps {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BitStream, ReadsAcrossBytes) {
  Bytes d = {0xAB, 0xCD};
  BitStream bs(d);
  EXPECT_EQ(bs.GetBits(12), 0xABCu);
  EXPECT_EQ(bs.BitOffset(), 4);
  EXPECT_EQ(bs.GetBits(4), 0xDu);
  EXPECT_EQ(bs.ByteOffset(), 2);
  EXPECT_TRUE(bs.EOS());
  EXPECT_THROW(bs.GetBit(), std::out_of_range);
}

TEST(BitStream, Reads64BitsOverNineBytes) {
  Bytes d = {0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  BitStream bs(d);
  bs.GetBits(3);
  uint64_t want = 0;
  // Nine shifts push the first byte out of 64 bits, so the expected value puts 0xFF back on top in
  // 128 bits; shifting by 5 then drops the unread tail.
  for (int i = 0; i < 9; ++i) want = (want << 8) | d[i];
  // bits 3..66 of the 72: drop the top 3, keep 64 of the remaining 69
  EXPECT_EQ(bs.GetBits(64), static_cast<uint64_t>((static_cast<unsigned __int128>(0xFF) << 64 | want) >> 5));
  EXPECT_EQ(bs.RemainBits(), 5);
  EXPECT_THROW(bs.GetBits(6), std::out_of_range);
  EXPECT_EQ(bs.RemainBits(), 5);  // a failed read moves nothing
}

TEST(BitStream, PeekMarkAndCounts) {
  Bytes d(10, 0x5A);
  BitStream bs(d);
  bs.GetBits(3);
  // A partly read byte does not count as remaining, so 10 bytes give 9, while the bit count is 80
  // - 3 = 77.
  EXPECT_EQ(bs.RemainBytes(), 9);
  EXPECT_EQ(bs.RemainBits(), 77);
  bs.Markdot();
  // The two peeks agree only if the first one puts the cursor back.
  EXPECT_EQ(bs.NextBits(32), bs.NextBits(32));
  EXPECT_EQ(bs.DistanceFromMarkDot(), 0);
  bs.GetBits(13);
  EXPECT_EQ(bs.DistanceFromMarkDot(), 13);
  bs.UnRead(13);
  EXPECT_EQ(bs.ByteOffset(), 0);
  EXPECT_EQ(bs.BitOffset(), 3);
}

TEST(BitStream, ExpGolomb) {
  struct {
    uint8_t byte;
    uint64_t ue;
    int64_t se;
  } cases[] = {{0b00111000, 6, -3}, {0b00100000, 3, 2}, {0b10000000, 0, 0}, {0b01000000, 1, 1}};
  // Two readers are needed because reading a code consumes it. The first case has two zeros and
  // then 11, so it is 6 unsigned and, being even, -3 signed.
  for (auto c : cases) {
    Bytes d = {c.byte, 0};
    BitStream a(d), b(d);
    EXPECT_EQ(a.ReadUE(), c.ue);
    EXPECT_EQ(b.ReadSE(), c.se);
  }
}

TEST(BitStream, GetBytes) {
  Bytes d(10, 1);
  BitStream bs(d);
  EXPECT_THROW(bs.GetBytes(20), std::out_of_range);
  bs.GetBit();
  // Two bytes would fit here, so it is the odd bit offset that makes this throw, with a different
  // exception type from the range failure above.
  EXPECT_THROW(bs.GetBytes(2), std::logic_error);
  BitStream ok(d);
  EXPECT_EQ(ok.GetBytes(3), Bytes(3, 1));
  EXPECT_EQ(ok.RemainData().size(), 7u);
}

TEST(FindStartCode, Table) {
  struct {
    Bytes d;
    size_t from;
    int pos, len;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x01, 0x67}, 0, 0, 4},
      {{0x12, 0x00, 0x00, 0x01}, 0, 1, 3},
      {{0x00, 0x00, 0x01}, 0, 0, 3},
      {{0x00, 0x00, 0x00, 0x01}, 1, 1, 3},
      {{0x00, 0x01, 0x00, 0x02}, 0, -1, 3},
      {{0x01, 0x01, 0x00, 0x00, 0x01, 0x09}, 0, 2, 3},
      {{}, 0, -1, 3},
  };
  // Starting at 1 in 00 00 00 01 hides the first zero, so that case reports a 3-byte code at 1
  // instead of a 4-byte code at 0.
  for (const auto& c : cases) {
    auto [p, n] = FindStartCode(c.d, c.from);
    EXPECT_EQ(p, c.pos);
    EXPECT_EQ(n, c.len);
  }
}

TEST(NaluType, H264AndH265) {
  EXPECT_EQ(H264NaluType(Bytes{0, 0, 0, 1, 0x65}), 5);
  EXPECT_EQ(H264NaluType(Bytes{0, 0, 1}), 0);
  EXPECT_EQ(H265NaluType(Bytes{0, 0, 1, 0x40, 0x01}), 32);
  EXPECT_EQ(H265NaluType(Bytes{0, 0, 1}), 0);
}

// The first byte grows the empty buffer to 2. FillRemainData moves the cursor to the end, so
// Bits() then shows the full buffer size.
TEST(BitStreamWriter, GrowthRule) {
  BitStreamWriter w;
  w.PutByte(0xAB);
  w.PutUint64(0xFFF, 12);
  EXPECT_EQ(w.Bits().size(), 3u);
  BitStreamWriter a;
  a.PutByte(1);
  a.PutUint64(0, 12);
  a.FillRemainData(0xEE);
  EXPECT_EQ(a.Bits().size(), 4u);  // grown to twice 2
  BitStreamWriter b;
  b.PutByte(1);
  b.PutUint64(0, 20);
  b.FillRemainData(0xEE);
  EXPECT_EQ(b.Bits().size(), 5u);  // grown to 2 + 20 / 8 + 1
}

TEST(BitStreamWriter, BitsAndBytes) {
  BitStreamWriter w(Bytes(4, 0));
  w.PutUint64(0x5, 3);
  w.PutUint64(0x1F, 5);
  // 101 followed by 11111 is 0xBF; the three unused bytes of the buffer stay out of Bits().
  EXPECT_EQ(Bytes(w.Bits().begin(), w.Bits().end()), (Bytes{0xBF}));
  BitStreamWriter h(Bytes(4, 0));
  h.PutUint8(0, 4);
  h.PutByte(0xAB);
  EXPECT_EQ(h.BitOffset(), 4);
  EXPECT_EQ(Bytes(h.Bits().begin(), h.Bits().end()), (Bytes{0x0A, 0xB0}));
  // The cursor stands at bit 4, so both byte-wise writes are refused.
  EXPECT_FALSE(h.PutBytes(Bytes{1}));
  EXPECT_FALSE(h.PutRepetValue(1, 2));
  BitStreamWriter c;
  c.PutBytes(Bytes{1, 2, 3});
  EXPECT_EQ(c.Bits().size(), 3u);
  c.PutUint8(3, 2);
  EXPECT_EQ(c.Bits().size(), 4u);
  c.SetUint16(0xBEEF, 0);
  EXPECT_EQ(c.Bits()[0], 0xBE);
  c.Reset();
  EXPECT_EQ(c.ByteOffset(), 0);
  EXPECT_EQ(c.Bits().size(), 0u);
}

TEST(BitStreamWriter, RoundTripWithReader) {
  BitStreamWriter w;
  w.PutUint64(0x1, 1);
  // This value starts at bit 1 and ends on the byte 8 boundary, so it covers both a partial first
  // byte and whole bytes.
  w.PutUint64(0x123456789ABCDEFull, 63);
  w.PutUint64(0x3, 7);
  BitStream r(w.Bits());
  EXPECT_EQ(r.GetBits(1), 1u);
  EXPECT_EQ(r.GetBits(63), 0x123456789ABCDEFull);
  EXPECT_EQ(r.GetBits(7), 0x3u);
}

}  // namespace
}  // namespace mpegps
