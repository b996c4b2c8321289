/*
 * Checks the AMF0 readers and writers on hand-built byte sequences, comparing values, byte counts
 * and error kinds. Failing inputs are cut, mistyped, over-counted or over-nested, and round trips
 * feed writer output back to the readers.
 */
#include "vidadedav/pkg/rtmp/amf0.h"

#include <gtest/gtest.h>

namespace rtmp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Amf0, StringsAndNumbers) {
  // 02 | len 00 03 | "abc"
  Bytes s = {0x02, 0x00, 0x03, 'a', 'b', 'c'};
  auto r = amf0::ReadString(s);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "abc");
  EXPECT_EQ(r.n, 6u);
  // The length says 5 but two bytes follow.
  Bytes shortS = {0x02, 0x00, 0x05, 'a', 'b'};
  EXPECT_TRUE(amf0::ReadString(shortS).err.Is(ErrAmfTooShort));
  // 00 | double 100.0
  Bytes n = {0x00, 0x40, 0x59, 0, 0, 0, 0, 0, 0};
  auto rn = amf0::ReadNumber(n);
  ASSERT_FALSE(rn.err);
  EXPECT_EQ(rn.value, 100.0);
  EXPECT_EQ(rn.n, 9u);
  Bytes w;
  amf0::WriteNumber(w, 100.0);
  EXPECT_EQ(w, n);
  w.clear();
  amf0::WriteString(w, "abc");
  EXPECT_EQ(w, s);
  // Length check comes before the marker check.
  EXPECT_TRUE(amf0::ReadNumber(Bytes{0x02}).err.Is(ErrAmfTooShort));
  // Nine bytes satisfy the length check, so the marker is what fails.
  EXPECT_TRUE(amf0::ReadNumber(Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0}).err.Is(ErrAmfInvalidType));
}

TEST(Amf0, LongStringWrittenAbove65535) {
  // One byte more than a 16-bit length can state, so the header is 0C 00 01 00 00.
  std::string big(65536, 'x');
  Bytes w;
  amf0::WriteString(w, big);
  ASSERT_EQ(w.size(), 5u + big.size());
  EXPECT_EQ(w[0], 0x0C);
  EXPECT_EQ(w[1], 0x00);
  EXPECT_EQ(w[2], 0x01);
  auto r = amf0::ReadString(w);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.size(), big.size());
}

TEST(Amf0, ObjectSkipsNullAndRefusesDateAndLongString) {
  // 03 | "a" = Number 1 | "b" = Null | 00 00 09
  Bytes o = {0x03, 0, 1, 'a', 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 1, 'b', 0x05, 0, 0, 9};
  auto r = amf0::ReadObject(o);
  ASSERT_FALSE(r.err);
  // The null under b is consumed, which n confirms below, but adds no pair.
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].Key, "a");
  EXPECT_EQ(std::get<double>(r.value[0].Value), 1.0);
  EXPECT_EQ(r.n, o.size());
  for (uint8_t bad : {uint8_t{0x0B}, uint8_t{0x0C}, uint8_t{0x04}}) {
    // bad sits where the value marker of a belongs, so ReadValue refuses it before looking at the
    // bytes after it.
    Bytes b = {0x03, 0, 1, 'a', bad, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    EXPECT_TRUE(amf0::ReadObject(b).err.Is(ErrAmfInvalidType)) << int(bad);
  }
  // Missing end marker.
  Bytes cut(o.begin(), o.end() - 3);
  // After the null the input is used up, so reading the next key length fails.
  EXPECT_TRUE(amf0::ReadObject(cut).err.Is(ErrAmfTooShort));
}

TEST(Amf0, EcmaArrayCountTrustedButNotReserved) {
  // 08 | count 2 | "a"=true | "b"=true (no end marker)
  Bytes a = {0x08, 0, 0, 0, 2, 0, 1, 'a', 0x01, 1, 0, 1, 'b', 0x01, 1};
  auto r = amf0::ReadArray(a);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.size(), 2u);
  Bytes one = {0x08, 0, 0, 0, 2, 0, 1, 'a', 0x01, 1};
  EXPECT_TRUE(amf0::ReadArray(one).err);
  // A huge count with nothing behind it fails at once without allocating for it.
  Bytes huge = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 9};
  // The end bytes are not looked for until count entries are read, so 00 00 09 is taken as an
  // empty key with marker 09, which is refused.
  EXPECT_TRUE(amf0::ReadArray(huge).err);
  Bytes strict = {0x0A, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(amf0::ReadStrictArray(strict).err.Is(ErrAmfTooShort));
}

TEST(Amf0, NestingDepthCapped) {
  Bytes deep;
  for (int i = 0; i < 1000; ++i) {
    deep.push_back(i == 0 ? 0x03 : 0x03);
    if (i != 999) deep.insert(deep.end(), {0, 1, 'k'});
  }
  // The outermost object has depth 0, so the 34th reaches depth 33 and is refused long before the
  // input ends.
  auto r = amf0::ReadObject(deep);
  EXPECT_TRUE(r.err.Is(ErrAmfTooDeep) || r.err.Is(ErrAmfTooShort));
  EXPECT_TRUE(r.err.Is(ErrAmfTooDeep));
  // Shallow nesting is fine.
  Bytes ok = {0x03, 0, 1, 'k', 0x03, 0, 0, 9, 0, 0, 9};
  auto r2 = amf0::ReadObject(ok);
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(std::get<ObjectPairArray>(r2.value[0].Value).size(), 0u);
}

TEST(Amf0, LookupsSkipOtherTypes) {
  ObjectPairArray o;
  o.push_back({"code", 5.0});
  o.push_back({"code", std::string("x")});
  // The number comes first under the same key, and FindString passes over it.
  EXPECT_EQ(o.FindString("code").first, "x");
  EXPECT_EQ(o.FindNumber("code").first, 5);
  EXPECT_TRUE(o.FindString("nope").second.Is(ErrAmfNotExist));
  EXPECT_EQ(o.FindNumber("nope").first, -1);
  // Round trip through the writer, integers as numbers.
  ObjectPairArray w;
  w.push_back({"s", std::string("v")});
  w.push_back({"n", int64_t{7}});
  w.push_back({"b", true});
  Bytes out;
  amf0::WriteObject(out, w);
  auto r = amf0::ReadObject(out);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.FindString("s").first, "v");
  // The int64_t 7 was written as a double, so FindNumber converts it back.
  EXPECT_EQ(r.value.FindNumber("n").first, 7);
  EXPECT_EQ(std::get<bool>(r.value[2].Value), true);
}

}  // namespace
}  // namespace rtmp
