/*
 * Checks the reader on short hand-made byte strings: removal of emulation-prevention bytes,
 * Exp-Golomb decoding, the sticky error, and the two trailing-bit methods. Reader state is
 * observed from outside through Position(), Err() and the values of later reads.
 */
#include "vidadedav/utils/bits/ebsp_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "vidadedav/utils/vornikerrors/io.h"

namespace {

using bits::EBSPReader;

TEST(EBSPReader, EmulationPrevention) {
  struct Case {
    std::vector<uint8_t> src;
    int bits;
    uint64_t want;
    int64_t pos;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x03, 0x01}, 24, 0x000001, 3},              // 03 after two zeros dropped
      {{0x00, 0x00, 0x00, 0x03}, 32, 0x00000003, 3},            // three zeros: the 03 stays
      {{0x00, 0x00, 0x03, 0x03, 0x01}, 32, 0x00000301, 4},        // byte after a dropped 03 is data
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, 40, 0x0000000001, 6},  // zero run restarts
  };
  for (const auto& c : cases) {
    EBSPReader r(c.src);
    EXPECT_EQ(r.Read(c.bits), c.want);
    EXPECT_FALSE(r.Err());
    // Position counts dropped bytes too: the first case delivers three bytes but ends at source
    // index 3.
    EXPECT_EQ(r.Position(), c.pos);
  }
}

TEST(EBSPReader, ExpGolomb) {
  // 1 010 011 00100 0001000 -> 0 1 2 3 7; then se: 010 (1), 011 (-1)
  // bits: 1010 0110 0100 0001 0000 1001 1xxx
  std::vector<uint8_t> src = {0xA6, 0x41, 0x09, 0x80};
  EBSPReader r(src);
  EXPECT_EQ(r.ReadExpGolomb(), 0u);
  EXPECT_EQ(r.ReadExpGolomb(), 1u);
  EXPECT_EQ(r.ReadExpGolomb(), 2u);
  EXPECT_EQ(r.ReadExpGolomb(), 3u);
  // The code 0001000 has three leading zeros and a zero suffix, so the value is 0 + 8 - 1 = 7.
  EXPECT_EQ(r.ReadExpGolomb(), 7u);
  EXPECT_EQ(r.ReadSignedGolomb(), 1);
  EXPECT_EQ(r.ReadSignedGolomb(), -1);
  EXPECT_FALSE(r.Err());
}

TEST(EBSPReader, StickyEOF) {
  std::vector<uint8_t> src = {0xFF};
  EBSPReader r(src);
  // Eight of the nine bits exist, yet the result is 0 and not the partial value. Those eight ones
  // are not delivered later either, as the last read shows.
  EXPECT_EQ(r.Read(9), 0u);
  EXPECT_TRUE(r.Err() == vornikerrors::ErrEOF);
  EXPECT_EQ(r.Err().Text(), "EOF");
  EXPECT_EQ(r.ReadExpGolomb(), 0u);
  EXPECT_EQ(r.Read(1), 0u);
}

TEST(EBSPReader, OverlongGolombFails) {
  // Eighty zero bits exceed the limit of 32 leading zeros, so the parse stops at the 33rd, long
  // before the 0xFF is reached.
  std::vector<uint8_t> src(10, 0x00);
  src.push_back(0xFF);
  EBSPReader r(src);
  EXPECT_EQ(r.ReadExpGolomb(), 0u);
  EXPECT_TRUE(r.Err());
}

TEST(EBSPReader, MoreRbspDataLeavesReaderInPlace) {
  struct Case {
    std::vector<uint8_t> src;
    int skip;  // bits read before the question
    bool want;
  };
  const Case cases[] = {
      {{0xA0, 0x80}, 8, false},        // 1000 0000 then end: stop bit only
      {{0xA0, 0x40}, 8, true},         // 0xxx
      {{0xA0, 0x90}, 8, true},         // 1 0 0 1 ...
      {{0xA0, 0x80, 0x00, 0x00}, 8, false},  // trailing zero bytes
      {{0xA0, 0x80, 0x01}, 8, true},   // a later 1
  };
  for (const auto& c : cases) {
    EBSPReader r(c.src);
    r.Read(c.skip);
    // The copy has the same buffered bits and offset, so it shows what the next read would give
    // had MoreRbspData not been called.
    EBSPReader copy = r;
    EXPECT_EQ(r.MoreRbspData(), c.want);
    EXPECT_FALSE(r.Err());
    EXPECT_EQ(r.Read(8), copy.Read(8));
  }
}

TEST(EBSPReader, MoreRbspDataAcrossEmulationPrevention) {
  // The saved position must come back to the right source byte even when an 03 was dropped.
  std::vector<uint8_t> src = {0x00, 0x00, 0x03, 0x01, 0x80};
  EBSPReader r(src);
  // Twenty bits need three data bytes, which takes four source bytes because the 03 is dropped.
  // Four bits, 0001, stay buffered, and the look-ahead must give them back before 0x80 is read.
  EXPECT_EQ(r.Read(20), 0u);
  EXPECT_TRUE(r.MoreRbspData());
  EXPECT_EQ(r.Read(4), 1u);
  EXPECT_EQ(r.Read(8), 0x80u);
  EXPECT_FALSE(r.Err());
}

TEST(EBSPReader, RbspTrailingBits) {
  struct Case {
    std::vector<uint8_t> src;
    const char* err;  // nullptr: success
  };
  const Case cases[] = {
      {{0x80, 0x00, 0x00}, nullptr},
      {{0x81}, "another 1 in RbspTrailingBits"},
      {{0x40}, "rbspTrailingBits don't start with 1"},
      {{0x80, 0x00, 0x10}, "another 1 in RbspTrailingBits"},
  };
  for (const auto& c : cases) {
    EBSPReader r(c.src);
    auto err = r.ReadRbspTrailingBits();
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
    } else {
      EXPECT_FALSE(err);
      // The scan for a second 1 ends by running off the source; that end-of-data error must have
      // been cleared on success.
      EXPECT_FALSE(r.Err());
    }
  }
  // Already failed: nothing is read and no error is returned.
  std::vector<uint8_t> empty;
  EBSPReader r(empty);
  // Puts the reader into the end-of-data state, which the trailing-bits call must leave in place.
  r.Read(1);
  EXPECT_FALSE(r.ReadRbspTrailingBits());
  EXPECT_TRUE(r.Err());
}

// A zero width returns before any byte is fetched, so even an empty source gives no error.
// ReadExpGolomb relies on this for the code 1.
TEST(EBSPReader, ZeroBitRead) {
  std::vector<uint8_t> empty;
  EBSPReader r(empty);
  EXPECT_EQ(r.Read(0), 0u);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(r.Position(), -1);
}

}  // namespace
