// Bit reader and writer, byte order helpers, CRCs and MD5.
#include "vidadedav/utils/vornikbits/bit_reader.h"

#include <gtest/gtest.h>

#include <string_view>

#include "vidadedav/utils/bele/bele.h"
#include "vidadedav/utils/crc16/crc16.h"
#include "vidadedav/utils/crc8/crc8.h"
#include "vidadedav/utils/vornikmd5/md5.h"

using vornikbits::ErrVornikBits;

TEST(BitReader, ReadsMsbFirstAndErrorIsSticky) {
  const uint8_t d[] = {0xA5, 0xF0};
  auto r = vornikbits::NewBitReader(d);
  EXPECT_EQ(r.ReadBits8(4).value, 0xA);
  // The field crosses a byte boundary: 5 comes from the low half of 0xA5 and F from the high half
  // of 0xF0.
  EXPECT_EQ(r.ReadBits8(8).value, 0x5F);
  EXPECT_EQ(r.ReadBits8(4).value, 0x0);
  EXPECT_TRUE(r.ReadBits8(1).err == ErrVornikBits);
  // All 16 bits are used and the read before this one failed, so even a request for zero bits
  // reports the stored error.
  EXPECT_TRUE(r.ReadBits8(0).err == ErrVornikBits);
  EXPECT_TRUE(r.SkipBits(0) == ErrVornikBits);
  EXPECT_EQ(ErrVornikBits.Text(), "vornikbits: fxxk");
}

TEST(BitReader, WidthsSkipsAndBytes) {
  const uint8_t d[] = {0xAB, 0xCD};
  auto r = vornikbits::NewBitReader(d);
  EXPECT_EQ(r.ReadBits16(12).value, 0xABC);
  auto r0 = vornikbits::NewBitReader(d);
  EXPECT_EQ(r0.ReadBits8(0).value, 0);
  EXPECT_FALSE(r0.SkipBits(3));
  EXPECT_EQ(r0.ReadBit().value, false);  // 0xAB = 1010 1011, bit 3 is 0
  // Four bits are gone after the skip and the single bit, so the field starts at the low half of
  // 0xAB and ends with 0xCD.
  EXPECT_EQ(r0.ReadBits32(12).value, 0xBCDu);

  const uint8_t e[] = {0xFF, 0x00};
  auto r2 = vornikbits::NewBitReader(e);
  r2.ReadBits8(3);
  auto b = r2.ReadBytes(1);
  ASSERT_FALSE(b.err);
  // Three bits of 0xFF were read before, so this byte is the remaining 11111 followed by 000 from
  // the next one.
  EXPECT_EQ(b.value, std::vector<uint8_t>{0xF8});
  auto more = r2.ReadBytes(1);  // 5 bits left: partial then failure
  EXPECT_TRUE(more.err == ErrVornikBits);

  const uint8_t f[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto r3 = vornikbits::NewBitReader(f);
  EXPECT_EQ(r3.ReadBits64(64).value, 0x0102030405060708ull);
  auto whole = r3.ReadBytes(2);
  EXPECT_TRUE(whole.err == ErrVornikBits);
  EXPECT_EQ(r3.RemainingBits(), 8u);  // a failed reservation consumes nothing
}

// The first byte starts clear and the second set, so both setting and clearing are seen. The bits
// 1, 010 and the high half of 0xA5 make 0xAA; the low half goes into the second byte, whose last
// four bits keep their old ones and give 0x5F.
TEST(BitWriter, WritesMsbFirstInPlace) {
  uint8_t out[2] = {0x00, 0xFF};
  vornikbits::BitWriter w(out);
  w.WriteBit(true);
  w.WriteBits8(3, 0b010);
  w.WriteBits16(8, 0xA5);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0x5F);
}

TEST(Bele, RoundTrips) {
  uint8_t b[8];
  bele::BePutUint16(b, 0x1234);
  EXPECT_EQ(bele::BeUint16(b), 0x1234);
  bele::BePutUint24(b, 0x123456);
  EXPECT_EQ(bele::BeUint24(b), 0x123456u);
  bele::BePutUint32(b, 0x12345678);
  // A round trip alone would also pass if both directions used the wrong order, so the first
  // stored byte is checked too: 0x12 for big endian, 0x78 for little endian.
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(bele::BeUint32(b), 0x12345678u);
  bele::LePutUint32(b, 0x12345678);
  EXPECT_EQ(b[0], 0x78);
  EXPECT_EQ(bele::LeUint32(b), 0x12345678u);
  bele::BePutUint64(b, 0x0102030405060708ull);
  EXPECT_EQ(bele::BeUint64(b), 0x0102030405060708ull);
  // The IEEE 754 double for 1.0, most significant byte first.
  const uint8_t one[] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bele::BeFloat64(one), 1.0);
}

namespace {
// Hands out at most `give` bytes a call, numbered from 1 again each time, and reports no error
// even when it comes up short.
struct ShortReader {
  size_t give;
  std::pair<size_t, vornikerrors::Error> Read(std::span<uint8_t> b) {
    size_t n = give < b.size() ? give : b.size();
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
    return {n, {}};
  }
};
struct VecWriter {
  std::vector<uint8_t> out;
  std::pair<size_t, vornikerrors::Error> Write(std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return {b.size(), {}};
  }
};
}  // namespace

TEST(Bele, ReaderHelpers) {
  ShortReader three{3};
  // Three of the four bytes arrive without an error. The helper must turn that into ErrEOF with
  // value 0 and not pass on a partly filled number.
  auto [v, err] = bele::ReadBeUint32(three);
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(err == vornikerrors::ErrEOF);
  ShortReader eight{8};
  EXPECT_EQ(bele::ReadBeUint64(eight).first, 0x0102030405060708ull);
  VecWriter w;
  // The uint32_t argument must come out as four bytes, most significant first.
  EXPECT_FALSE(bele::WriteBe(w, uint32_t{0x01020304}));
  EXPECT_EQ(w.out, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(Crc, CheckValues) {
  // The customary check input for CRCs; each expected result below is the check value of its
  // parameter set.
  std::string_view digits = "123456789";
  std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
  EXPECT_EQ(crc8::Checksum(d, crc8::Crc8Table()), 0xF4);
  EXPECT_EQ(crc16::Checksum(d, crc16::BuypassTable()), 0xFEE8);
  // Incremental updates equal one pass.
  auto& t = crc16::BuypassTable();
  // The digits are split after the fourth. Init comes once at the start, each Update takes the
  // previous state, and Complete comes once at the end.
  EXPECT_EQ(crc16::Complete(crc16::Update(crc16::Update(crc16::Init(t), d.first(4), t), d.subspan(4), t), t), 0xFEE8);
  // Reflected parameter sets (CRC-16/ARC, CRC-8/MAXIM-DOW) exercise RefIn and RefOut.
  auto arc = crc16::MakeTable({0x8005, 0x0000, true, true, 0x0000, 0xBB3D, "CRC-16/ARC"});
  EXPECT_EQ(crc16::Checksum(d, arc), 0xBB3D);
  auto maxim = crc8::MakeTable({0x31, 0x00, true, true, 0x00, 0xA1, "CRC-8/MAXIM-DOW"});
  EXPECT_EQ(crc8::Checksum(d, maxim), 0xA1);
}

TEST(Md5, HexDigest) {
  // Padding and length are hashed even for empty input, so it has a digest of its own.
  EXPECT_EQ(vornikmd5::Md5(std::string_view()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(vornikmd5::Md5(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
}
