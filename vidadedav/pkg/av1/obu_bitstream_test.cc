/*
 * Runs the splitter over small hand-made streams, with and without size fields in the output, and
 * checks which error each kind of damaged input gives. The header reader is also tested alone.
 */
#include "vidadedav/pkg/av1/obu_bitstream.h"

#include <gtest/gtest.h>

namespace av1 {
namespace {

// Two OBUs: a sequence header (type 1, has-size) of 2 bytes and a frame (type 6) of 1 byte.
const std::vector<uint8_t> kTwoObus = {
    0x0A, 0x02, 0xAA, 0xBB,  // header: type 1 << 3 | has_size; size 2; payload
    0x32, 0x01, 0xCC,        // header: type 6 << 3 | has_size; size 1; payload
};

TEST(ObuBitstream, SplitsAndStripsSizeFields) {
  auto obus = BitstreamUnmarshal(kTwoObus, true);
  ASSERT_TRUE(obus.has_value());
  ASSERT_EQ(obus->size(), 2u);
  // Stripping clears the has-size bit as well as dropping the size byte: 0x0A becomes 0x08, and
  // 0x32 becomes 0x30.
  EXPECT_EQ((*obus)[0], (std::vector<uint8_t>{0x08, 0xAA, 0xBB}));
  EXPECT_EQ((*obus)[1], (std::vector<uint8_t>{0x30, 0xCC}));
}

TEST(ObuBitstream, KeepsInputBytesWithoutStrip) {
  auto obus = BitstreamUnmarshal(kTwoObus, false);
  ASSERT_TRUE(obus.has_value());
  ASSERT_EQ(obus->size(), 2u);
  EXPECT_EQ((*obus)[0], (std::vector<uint8_t>{0x0A, 0x02, 0xAA, 0xBB}));
  EXPECT_EQ((*obus)[1], (std::vector<uint8_t>{0x32, 0x01, 0xCC}));
}

TEST(ObuBitstream, MultiByteLeb128Size) {
  std::vector<uint8_t> b = {0x0A, 0x80, 0x01};  // size 128 in two LEB128 bytes
  b.resize(3 + 128, 0x55);
  auto obus = BitstreamUnmarshal(b, true);
  ASSERT_TRUE(obus.has_value());
  // 129 is the header byte plus 128 payload bytes; both size bytes are gone.
  EXPECT_EQ((*obus)[0].size(), 129u);
}

// In "size runs out" the byte 0x80 promises another size byte that isn't there. In the last case
// the first OBU is valid with an empty payload, so the error comes from the second, which ends
// before its size.
TEST(ObuBitstream, Errors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    const vornikerrors::Error* want;
  } cases[] = {
      {"empty", {}, &ErrNotEnoughBytes},
      {"forbidden bit", {0x8A, 0x00}, &ErrForbiddenBitSet},
      {"extension flag", {0x0E, 0x00}, &ErrExtensionNotSupported},
      {"no size field", {0x08, 0x00}, &ErrObuSizeNotPresent},
      {"size runs out", {0x0A, 0x80}, &ErrNotEnoughBytes},
      {"payload too short", {0x0A, 0x05, 0x01}, &ErrNotEnoughBytes},
      {"second obu truncated", {0x0A, 0x00, 0x32}, &ErrNotEnoughBytes},
  };
  for (const auto& c : cases) {
    auto r = BitstreamUnmarshal(c.in, true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Text();
  }
}

TEST(ObuHeader, ReadsTypeAndSizeFlag) {
  OBUHeader h;
  // One byte is enough, because the header reader notes the size flag without reading the size.
  std::vector<uint8_t> b = {0x0A};
  EXPECT_FALSE(h.Unmarshal(b));
  EXPECT_EQ(h.Type, 1);
  EXPECT_TRUE(h.HasSize);
}

}  // namespace
}  // namespace av1
