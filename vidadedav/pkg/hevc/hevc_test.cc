/*
 * Tests the HEVC sequence header builder and readers, the Annex B conversions, the SPS summary and
 * the NAL type names. One real VPS, SPS and PPS from an encoder feed nearly every test: the
 * builder packs them into a 0x1C header, the readers take them out again, and bytes of that header
 * are then altered to see what is refused. Offsets into the header are written as sums of the set
 * sizes, so the constants can be replaced without recounting them.
 */
#include "vidadedav/pkg/hevc/hevc.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/avc/errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// libx265 642x362 Main profile, level 63 (2.1): VPS, SPS, PPS.
const Bytes kVps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                    0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3f, 0x95, 0x98, 0x09};
// Codes 648x368 with a conformance window of 3 at the right and 3 at the bottom. In 4:2:0 a unit
// is 2 luma samples, so the picture is 648 - 6 = 642 by 368 - 6 = 362.
const Bytes kSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00,
                    0x03, 0x00, 0x3f, 0xa0, 0x05, 0x12, 0x01, 0x71, 0xc9, 0x26, 0x59, 0x59, 0xa4, 0x93, 0x2b,
                    0xc0, 0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x3c, 0x10};
const Bytes kPps = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};

// Expected Annex B form: a four-byte start code before each set, in the order given.
Bytes Annexb(std::initializer_list<Bytes> sets) {
  Bytes r;
  for (const auto& s : sets) {
    r.insert(r.end(), {0, 0, 0, 1});
    r.insert(r.end(), s.begin(), s.end());
  }
  return r;
}

TEST(HevcSeqHeader, BuildAndReadBack) {
  auto h = hevc::BuildSeqHeaderFromVpsSpsPps(kVps, kSps, kPps);
  ASSERT_TRUE(h) << h.error().Text();
  // 43 is 28 bytes up to and including the array count, plus 5 for each of the three arrays: a
  // type byte, a two-byte NALU count and a two-byte length.
  ASSERT_EQ(h->size(), 43 + kVps.size() + kSps.size() + kPps.size());
  const Bytes& b = *h;
  EXPECT_EQ(b[0], 0x1C);
  EXPECT_EQ(b[6], 0x01);   // space 0, tier 0, Main
  EXPECT_EQ(b[17], 63);    // level
  EXPECT_EQ(b[21], 0xFD);  // 4:2:0
  EXPECT_EQ(b[22], 0xF8);
  EXPECT_EQ(b[23], 0xF8);
  EXPECT_EQ(b[26], 0x0F);  // one temporal layer, nested, 4-byte lengths
  // Three arrays, then the first one: type 0x20 (32, VPS) holding 1 NALU.
  EXPECT_EQ(Bytes(b.begin() + 27, b.begin() + 31), (Bytes{0x03, 0x20, 0x00, 0x01}));
  EXPECT_EQ(b[33 + kVps.size()], 0x21);
  EXPECT_EQ(b[38 + kVps.size() + kSps.size()], 0x22);

  auto c = hevc::ParseVpsSpsPpsFromSeqHeader(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Vps, kVps);
  EXPECT_EQ(c->Sps, kSps);
  EXPECT_EQ(c->Pps, kPps);
  auto ab = hevc::VpsSpsPpsSeqHeader2Annexb(b);
  ASSERT_TRUE(ab);
  EXPECT_EQ(*ab, Annexb({kVps, kSps, kPps}));

  // The enhanced form carries the same record behind 0x90 "hvc1".
  Bytes enh = b;
  enh[0] = 0x90;
  enh[1] = 'h', enh[2] = 'v', enh[3] = 'c', enh[4] = '1';
  auto e = hevc::ParseVpsSpsPpsFromEnhancedSeqHeader(enh);
  ASSERT_TRUE(e);
  // The result is a view into the input and not a copy, so the input buffer must outlive it.
  EXPECT_EQ(e->Sps.data(), enh.data() + 38 + kVps.size());
  EXPECT_EQ(*hevc::VpsSpsPpsEnhancedSeqHeader2Annexb(enh), Annexb({kVps, kSps, kPps}));
  enh[0] = 0x91;
  EXPECT_TRUE(hevc::ParseVpsSpsPpsFromEnhancedSeqHeader(enh).error().Is(hevc::ErrHevc));
}

TEST(HevcSeqHeader, ReaderRefusals) {
  Bytes good = *hevc::BuildSeqHeaderFromVpsSpsPps(kVps, kSps, kPps);
  // Byte 27 is the array count; only this byte changes, the arrays behind it stay as built.
  auto withArrays = [&](uint8_t n) {
    Bytes b = good;
    b[27] = n;
    return b;
  };
  // A count above three is accepted although the three arrays are still the only ones there; the
  // table below has a count of two refused.
  Bytes sei = withArrays(4);
  EXPECT_TRUE(hevc::ParseVpsSpsPpsFromSeqHeader(sei));
  Bytes twoNalus = good;
  twoNalus[30] = 2;
  Bytes spsFirst = good;
  spsFirst[28] = 0x21;
  Bytes cut = good;
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes in;
    // Tells which of the two error kinds is expected: ErrShortBuffer for the 4-byte input, ErrHevc
    // for the others.
    bool shortBuf;
  };
  const Case cases[] = {
      {"4 bytes", Bytes{0x1C, 0, 0, 0}, true},
      {"20 bytes", Bytes(20, 0x1C), false},
      {"two arrays", withArrays(2), false},
      {"sps array first", spsFirst, false},
      {"two nalus in one array", twoNalus, false},
      {"pps cut", cut, false},
      {"enhanced tag on the classic reader", [&] { Bytes b = good; b[0] = 0x90; return b; }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hevc::ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(c.in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.shortBuf ? avc::ErrShortBuffer : hevc::ErrHevc));
  }
  EXPECT_FALSE(hevc::ParseVpsSpsPpsFromEnhancedSeqHeader(Bytes(10, 0x90)));
}

TEST(HevcSeqHeader, BuildChecksParameterSets) {
  auto a = hevc::BuildVpsSpsPps2Annexb(kVps, kSps, kPps);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Annexb({kVps, kSps, kPps}));
  // The PPS stands in the SPS place; its first byte 0x44 gives type (0x44 >> 1) & 0x3F = 34.
  auto bad = hevc::BuildVpsSpsPps2Annexb(kVps, kPps, kPps);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "NALU type is 34 not SPS");
  EXPECT_TRUE(hevc::BuildSeqHeaderFromVpsSpsPps(Bytes{0x40}, kSps, kPps).error().Is(hevc::ErrHevc));
  EXPECT_FALSE(hevc::BuildSeqHeaderFromVpsSpsPps(Bytes{0x40, 0x01, 0x0c}, kSps, kPps));
}

// Only the VPS has the tier bit set, the SPS keeps 0, and the header must still carry it: 0x01 |
// 0x20 = 0x21.
TEST(HevcSeqHeader, TierFromVps) {
  Bytes vps = kVps;
  vps[6] |= 0x20;  // general_tier_flag of the VPS's profile_tier_level
  auto h = hevc::BuildSeqHeaderFromVpsSpsPps(vps, kSps, kPps);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[6], 0x21);
}

TEST(HevcSps, Summary) {
  hevc::SpsContext ctx;
  ASSERT_FALSE(hevc::ParseSps(kSps, ctx));
  EXPECT_EQ(ctx.Width, 642u);
  EXPECT_EQ(ctx.Height, 362u);
  EXPECT_EQ(ctx.GeneralProfileIDC, 1);
  EXPECT_EQ(ctx.GeneralLevelIDC, 63);
  EXPECT_EQ(ctx.ChromaFormat, 1);
  EXPECT_EQ(ctx.NumTemporalLayers, 1);

  // A failed parse must leave the caller's context as it was, hence the marker value 7.
  hevc::SpsContext keep;
  keep.Width = 7;
  EXPECT_TRUE(hevc::ParseSps(kPps, keep));
  EXPECT_EQ(keep.Width, 7u);
  EXPECT_TRUE(hevc::ParseSps(Bytes{0x42}, keep).Is(hevc::ErrHevc));
}

TEST(NaluTypeNames, Table) {
  EXPECT_EQ(hevc::NaluTypeNames.at(19), "IDR");
  EXPECT_EQ(hevc::NaluTypeNames.size(), 24u);
  EXPECT_EQ(hevc::NaluTypeNames.count(48), 0u);
  EXPECT_EQ(hevc::NaluTypeNames.count(49), 0u);
}

}  // namespace
