/*
 * Tests the SPS parser on streams written bit by bit. An SpsSpec names what a test wants to vary,
 * MakeSps writes it in the order the parser reads it, and the result goes to parseSps for the full
 * structure or to ParseSps for the summary. The writer and the parser must stay in step: a field
 * added to one and not to the other shifts all bits behind it, and the failure then shows up far
 * from its cause.
 */
#include "vidadedav/pkg/hevc/sps.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/codec/bit_writer.h"
#include "vidadedav/pkg/hevc/hevc.h"

namespace {

using codectest::BitWriter;

// The defaults give a valid stream with one temporal layer: 1920x1088 with 4 chroma rows cropped,
// so 1088 - 4 * 2 = 1080 lines.
struct SpsSpec {
  int maxSubLayersMinus1 = 0;
  bool orderingPresent = true;
  uint32_t width = 1920, height = 1088;
  uint32_t confBottom = 4;
  // Short-term sets written by the caller; default none.
  std::function<void(BitWriter&)> rps = [](BitWriter& w) { w.Ue(0); };
  bool vui = false;
  // A timeScale of 0 leaves out the timing info, and the HRD written inside it.
  uint32_t numUnitsInTick = 0, timeScale = 0;
  std::optional<uint64_t> sarIdc;
  // Takes effect only with vui set and a timeScale other than 0.
  std::optional<uint64_t> hrdCpbCntMinus1;
  bool extensionData = false;
  // Bytes appended after the trailing bits.
  std::vector<uint8_t> tail;
};

// Counts the flag reads of profile_tier_level so the tests see what is read.
void WritePtl(BitWriter& w, int maxSubLayersMinus1) {
  // The top four constraint bits are 1001, so progressive and frame-only are true while interlaced
  // and non-packed are false.
  w.U(2, 0).Flag(false).U(5, 1).U(32, 0x60000000).U(48, 0x900000000000ull).U(8, 93);
  for (int i = 0; i < maxSubLayersMinus1; ++i) w.Flag(true).Flag(true);
  // Pads the flag pairs to eight: for 2 sub-layers six more pairs, 12 bits.
  if (maxSubLayersMinus1 > 0)
    for (int i = maxSubLayersMinus1; i < 8; ++i) w.U(2, 0);
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    w.U(2, 0).Flag(false).U(5, 1).U(32, 0).U(48, 0);  // sub-layer profile
    w.U(8, 90);                                        // sub-layer level
  }
}

std::vector<uint8_t> MakeSps(const SpsSpec& s) {
  BitWriter w;
  // NAL header: type 33, layer 0, temporal id plus one = 1.
  w.U(16, 0x4201);
  w.U(4, 0).U(3, static_cast<uint64_t>(s.maxSubLayersMinus1)).Flag(true);
  WritePtl(w, s.maxSubLayersMinus1);
  // SPS id 0 and chroma format 1 (4:2:0). A confBottom of 0 leaves out the whole window, not just
  // one offset.
  w.Ue(0).Ue(1).Ue(s.width).Ue(s.height).Flag(s.confBottom != 0);
  if (s.confBottom) w.Ue(0).Ue(0).Ue(0).Ue(s.confBottom);
  w.Ue(0).Ue(0).Ue(4);  // bit depths, log2_max_pic_order_cnt_lsb_minus4
  w.Flag(s.orderingPresent);
  int n = s.orderingPresent ? s.maxSubLayersMinus1 + 1 : 1;
  for (int i = 0; i < n; ++i) w.Ue(4).Ue(2).Ue(0);
  // Coding blocks from 8 (2^3) to 64 (2^6), transform blocks from 4 to 32, and both transform
  // depths 0.
  w.Ue(0).Ue(3).Ue(0).Ue(3).Ue(0).Ue(0);
  w.Flag(false);                           // scaling lists
  w.Flag(false).Flag(true).Flag(false);    // amp, sao, pcm
  // The callback also writes the number of sets, so one that writes nothing would break the
  // stream.
  s.rps(w);
  w.Flag(false);                           // long-term
  w.Flag(true).Flag(true).Flag(s.vui);     // tmvp, strong intra, vui
  if (s.vui) {
    w.Flag(s.sarIdc.has_value());
    if (s.sarIdc) w.U(8, *s.sarIdc);
    w.Flag(false).Flag(false).Flag(false);  // overscan, video signal, chroma loc
    // Neutral chroma, field sequence, frame field info and default display window.
    w.Flag(false).Flag(false).Flag(false).Flag(false);
    w.Flag(s.timeScale != 0);
    if (s.timeScale) {
      w.U(32, s.numUnitsInTick).U(32, s.timeScale).Flag(false);
      w.Flag(s.hrdCpbCntMinus1.has_value());
      if (s.hrdCpbCntMinus1) {
        w.Flag(true).Flag(false).Flag(false);  // nal hrd, no vcl, no sub-pic
        w.U(4, 0).U(4, 0).U(5, 23).U(5, 23).U(5, 23);
        for (int i = 0; i <= s.maxSubLayersMinus1; ++i) {
          // Fixed rate in general, fixed rate within the sequence, low delay. The second is in the
          // stream because the first is 0, and the buffer count because the third is 0.
          w.Flag(false).Flag(false).Flag(false).Ue(*s.hrdCpbCntMinus1);
          // The bound of 40 keeps the loop short for a huge count; the values used in these tests
          // stay below it.
          for (uint64_t k = 0; k <= *s.hrdCpbCntMinus1 && k < 40; ++k) w.Ue(1000).Ue(1000).Flag(false);
        }
      }
    }
    w.Flag(false);  // bitstream restriction
  }
  w.Flag(s.extensionData);
  if (s.extensionData) {
    // Range, multilayer, 3D and screen content are off, so the four remaining bits, value 1, alone
    // make the parser collect extension flags.
    w.Flag(false).Flag(false).Flag(false).Flag(false).U(4, 1);
    w.U(5, 0b10110);  // sps_extension_data_flag values
  }
  w.Trailing();
  auto out = w.Escaped();
  // Appended to the finished bytes, so the tail reaches the parser as it was given.
  out.insert(out.end(), s.tail.begin(), s.tail.end());
  return out;
}

TEST(ParseSpsHevc, SizesRatesAndLayers) {
  struct Case {
    const char* name;
    SpsSpec spec;
    uint32_t w, h, fps;
    uint8_t layers;
  };
  SpsSpec rate;
  rate.vui = true;
  rate.numUnitsInTick = 1;
  rate.timeScale = 25;
  SpsSpec three;
  three.maxSubLayersMinus1 = 2;
  SpsSpec threeNoOrdering = three;
  threeNoOrdering.orderingPresent = false;
  SpsSpec padded;
  // Zero bytes after the trailing bits are accepted; the error test below uses 0x01 in the same
  // place and is refused.
  padded.tail = {0x00, 0x00};
  SpsSpec hrd = rate;
  hrd.hrdCpbCntMinus1 = 2;
  SpsSpec sar = rate;
  sar.sarIdc = 255;
  const Case cases[] = {
      {"plain", SpsSpec{}, 1920, 1080, 0, 1},
      {"rate", rate, 1920, 1080, 25, 1},
      {"three sub-layers", three, 1920, 1080, 0, 3},
      {"three sub-layers, one ordering entry", threeNoOrdering, 1920, 1080, 0, 3},
      {"trailing zero bytes", padded, 1920, 1080, 0, 1},
      {"hrd", hrd, 1920, 1080, 25, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hevc::SpsContext ctx;
    auto err = hevc::ParseSps(MakeSps(c.spec), ctx);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ctx.Width, c.w);
    EXPECT_EQ(ctx.Height, c.h);
    EXPECT_EQ(ctx.FrameRate, c.fps);
    EXPECT_EQ(ctx.NumTemporalLayers, c.layers);
    EXPECT_EQ(ctx.TemporalIdNested, 1);
  }
  auto s = hevc::parseSps(MakeSps(threeNoOrdering));
  ASSERT_TRUE(s);
  // Three temporal layers, but one ordering entry because the flag is off, and two sub-layer
  // entries because the highest layer is covered by the general part.
  EXPECT_EQ(s->SubLayeringOrderingInfos.size(), 1u);
  EXPECT_EQ(s->ProfileTierLevel.SubLayers.size(), 2u);
  EXPECT_EQ(s->ProfileTierLevel.SubLayers[1].LayerIDC, 90);
  EXPECT_TRUE(s->ProfileTierLevel.GeneralProgressiveSourceFlag);
  EXPECT_FALSE(s->ProfileTierLevel.GeneralInterlacedSourceFlag);
  EXPECT_EQ(hevc::parseSps(MakeSps(three))->SubLayeringOrderingInfos.size(), 3u);
}

TEST(ParseSpsHevc, ShortTermSets) {
  SpsSpec predicted;
  // The predicted set reads used_by_curr_pic_flag for 5 pictures and use_delta_flag for the 0s.
  predicted.rps = [](BitWriter& w) {
    w.Ue(2);
    // Set 0 has 3 negative and 1 positive pictures and no prediction flag, since it is the first.
    // The loop then writes its four delta and used pairs.
    w.Ue(3).Ue(1);
    for (int i = 0; i < 4; ++i) w.Ue(0).Flag(true);
    // Set 1: predicted, delta sign 0, absolute delta minus one 0.
    w.Flag(true).Flag(false).Ue(0);
    // The bits 1, 01, 1, 00, 1 describe five pictures: used, delta only, used, dropped, used. Four
    // remain, the count expected below.
    w.Flag(true).Flag(false).Flag(true).Flag(true).Flag(false).Flag(false).Flag(true);
  };
  auto s = hevc::parseSps(MakeSps(predicted));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->ShortTermRefPicSets.size(), 2u);
  EXPECT_EQ(s->ShortTermRefPicSets[0].NumDeltaPocs, 4);
  EXPECT_EQ(s->ShortTermRefPicSets[0].DeltaPocS0, (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(s->ShortTermRefPicSets[1].NumDeltaPocs, 4);

  SpsSpec tooMany;
  // One set with 17 negative pictures, one above the limit.
  tooMany.rps = [](BitWriter& w) { w.Ue(1).Ue(17).Ue(0); };
  auto bad = hevc::parseSps(MakeSps(tooMany));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "more than 16 short term reference pictures");
}

TEST(ParseSpsHevc, Errors) {
  auto cut = MakeSps(SpsSpec{});
  cut.pop_back();
  SpsSpec one;
  one.tail = {0x01};
  SpsSpec sar0;
  sar0.vui = true;
  sar0.sarIdc = 0;
  SpsSpec bigCpb;
  bigCpb.vui = true;
  bigCpb.timeScale = 25;
  bigCpb.numUnitsInTick = 1;
  // 32 means 33 buffers, one more than the syntax allows.
  bigCpb.hrdCpbCntMinus1 = 32;
  struct Case {
    const char* name;
    std::vector<uint8_t> nalu;
    // Compared as a whole text, so rewording a parser message breaks this table.
    std::string err;
  };
  const Case cases[] = {
      {"pps", {0x44, 0x01, 0xc1, 0x72}, "NALU type is 34 not SPS"},
      {"cut", cut, "EOF"},
      {"a 1 after the stop bit", MakeSps(one), "another 1 in RbspTrailingBits"},
      {"sar 0", MakeSps(sar0), "GetSARFromIDC: SAR bad index 0"},
      {"cpb count", MakeSps(bigCpb), "cpb_cnt_minus1 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hevc::parseSps(c.nalu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(ParseSpsHevc, ExtensionData) {
  SpsSpec ext;
  ext.extensionData = true;
  auto s = hevc::parseSps(MakeSps(ext));
  ASSERT_TRUE(s) << s.error().Text();
  // Five flags and not six: the parser has to leave the stop bit alone.
  EXPECT_EQ(s->Extension4bits, 1);
  // 1 0 1 1 0 then the stop bit.
  EXPECT_EQ(s->ExtensionDataFlag, (std::vector<bool>{true, false, true, true, false}));
}

// Cuts a stream with sub-layers, timing and HRD at each length from empty to one byte short, so
// that the data ends inside many different fields. The full stream is parsed first, otherwise the
// cuts could fail for an unrelated reason.
TEST(ParseSpsHevc, EveryCutFailsCleanly) {
  SpsSpec full;
  full.maxSubLayersMinus1 = 2;
  full.vui = true;
  full.timeScale = 50;
  full.numUnitsInTick = 1;
  full.hrdCpbCntMinus1 = 1;
  auto sps = MakeSps(full);
  ASSERT_TRUE(hevc::parseSps(sps));
  for (size_t n = 0; n < sps.size(); ++n) {
    std::vector<uint8_t> cut(sps.begin(), sps.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(hevc::parseSps(cut)) << n;
  }
}

}  // namespace
