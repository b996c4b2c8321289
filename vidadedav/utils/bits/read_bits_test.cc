/*
 * Checks the reads at the end of a buffer, across byte borders and at the full 64-bit width, along
 * with how far pos moves each time.
 */
#include "vidadedav/utils/bits/read_bits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ReadBits, Bounds) {
  std::vector<uint8_t> one = {0xA5};
  int64_t pos = 0;
  // Nine bits from one byte must fail without moving pos, so the same variable can serve the next
  // read.
  auto r = bits::ReadBits(one, pos, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not enough bits");
  EXPECT_EQ(pos, 0);
  r = bits::ReadBits(one, pos, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0xA5u);
  EXPECT_EQ(pos, 8);
  r = bits::ReadBits(one, pos, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(pos, 8);
  auto f = bits::ReadFlag(one, pos);
  EXPECT_FALSE(f);
  EXPECT_EQ(pos, 8);
}

TEST(ReadBits, Unaligned) {
  std::vector<uint8_t> buf = {0xAB, 0xCD};
  int64_t pos = 4;
  // Takes the low four bits of 0xAB, then the high four of 0xCD.
  EXPECT_EQ(bits::ReadBitsUnsafe(buf, pos, 8), 0xBCu);
  EXPECT_EQ(pos, 12);
  pos = 1;
  EXPECT_EQ(bits::ReadBitsUnsafe(buf, pos, 3), 0x2u);  // 1010 1011: bits 1..3 = 010
  EXPECT_EQ(pos, 4);
  pos = 0;
  auto f = bits::ReadFlag(buf, pos);
  ASSERT_TRUE(f);
  EXPECT_TRUE(*f);
  EXPECT_EQ(pos, 1);
}

TEST(ReadBits, SixtyFourBits) {
  std::vector<uint8_t> buf = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xF0};
  int64_t pos = 4;
  // Starting mid-byte, 64 bits touch nine bytes: 4 bits, seven whole bytes, then 4 more.
  auto r = bits::ReadBits(buf, pos, 64);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0x123456789ABCDEFFull);
  EXPECT_EQ(pos, 68);
}

}  // namespace
