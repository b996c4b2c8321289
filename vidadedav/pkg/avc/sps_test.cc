#include "vidadedav/pkg/avc/sps.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/codec/bit_writer.h"
#include "vidadedav/utils/vornikerrors/io.h"

namespace {

using codectest::BitWriter;

struct SpsSpec {
  uint32_t profile = 66;
  uint32_t level = 30;
  uint64_t wMbsMinus1 = 119;
  uint64_t hMapMinus1 = 67;
  bool frameMbsOnly = true;
  std::optional<std::array<uint64_t, 4>> crop;  // left right top bottom
  uint64_t pocType = 2;
  uint64_t pocCycle = 0;  // num_ref_frames_in_pic_order_cnt_cycle (type 1)
  bool vui = false;
  std::optional<uint64_t> sarIdc;
  uint32_t numUnitsInTick = 0, timeScale = 0;
  std::optional<uint64_t> cpbCntMinus1;  // NAL HRD present
};

std::vector<uint8_t> MakeSps(const SpsSpec& s) {
  BitWriter w;
  w.U(8, 0x67).U(8, s.profile).U(8, 0).U(8, s.level).Ue(0);
  if (s.profile == 100) w.Ue(1).Ue(0).Ue(0).Flag(false).Flag(false);
  w.Ue(0).Ue(s.pocType);
  if (s.pocType == 0) w.Ue(2);
  if (s.pocType == 1) {
    w.Flag(false).Se(1).Se(-1).Ue(s.pocCycle);
    for (uint64_t i = 0; i < s.pocCycle && i < 300; ++i) w.Se(static_cast<int64_t>(i));
  }
  w.Ue(1).Flag(false).Ue(s.wMbsMinus1).Ue(s.hMapMinus1).Flag(s.frameMbsOnly);
  if (!s.frameMbsOnly) w.Flag(false);
  w.Flag(true).Flag(s.crop.has_value());
  if (s.crop)
    for (auto v : *s.crop) w.Ue(v);
  w.Flag(s.vui);
  if (s.vui) {
    w.Flag(s.sarIdc.has_value());
    if (s.sarIdc) w.U(8, *s.sarIdc);
    w.Flag(false).Flag(false).Flag(false);  // overscan, video signal, chroma loc
    w.Flag(s.timeScale != 0);
    if (s.timeScale) w.U(32, s.numUnitsInTick).U(32, s.timeScale).Flag(true);
    w.Flag(s.cpbCntMinus1.has_value());
    if (s.cpbCntMinus1) {
      w.Ue(*s.cpbCntMinus1).U(4, 0).U(4, 0);
      for (uint64_t i = 0; i <= *s.cpbCntMinus1 && i < 40; ++i) w.Ue(1).Ue(1).Flag(false);
      w.U(5, 23).U(5, 23).U(5, 23).U(5, 24);
    }
    w.Flag(false);  // vcl hrd
    if (s.cpbCntMinus1) w.Flag(false);
    w.Flag(false).Flag(false);  // pic struct, bitstream restriction
  }
  w.Trailing();
  return w.Escaped();
}

TEST(ParseSps, RealX264Sps) {
  // libx264 High profile 1920x1080, level 4.0, 25 fps.
  const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x44, 0x00,
                                    0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x60, 0xc6, 0x58};
  avc::SpsContext ctx;
  ASSERT_FALSE(avc::ParseSps(sps, ctx));
  EXPECT_EQ(ctx.Profile, 100);
  EXPECT_EQ(ctx.Level, 40);
  EXPECT_EQ(ctx.Width, 1920u);
  EXPECT_EQ(ctx.Height, 1080u);
  EXPECT_EQ(ctx.FrameRate, 25u);
  EXPECT_EQ(ctx.Sps.NrBytesRead, static_cast<int64_t>(sps.size()));
}

TEST(ParseSps, PictureSizeAndRate) {
  struct Case {
    const char* name;
    SpsSpec spec;
    uint32_t w, h, fps;
  };
  SpsSpec interlaced;
  interlaced.frameMbsOnly = false;
  interlaced.hMapMinus1 = 33;
  SpsSpec cropped;
  cropped.crop = std::array<uint64_t, 4>{0, 0, 0, 4};
  SpsSpec pal = cropped;
  pal.vui = true;
  pal.numUnitsInTick = 1;
  pal.timeScale = 50;
  SpsSpec ntsc = pal;
  ntsc.numUnitsInTick = 1001;
  ntsc.timeScale = 60000;
  SpsSpec sar = pal;
  sar.sarIdc = 1;
  SpsSpec poc1;
  poc1.pocType = 1;
  poc1.pocCycle = 3;
  SpsSpec hrd = pal;
  hrd.cpbCntMinus1 = 2;
  const Case cases[] = {
      {"interlaced", interlaced, 1920, 1088, 0}, {"cropped", cropped, 1920, 1080, 0},
      {"pal", pal, 1920, 1080, 25},             {"ntsc", ntsc, 1920, 1080, 29},
      {"sar", sar, 1920, 1080, 25},             {"poc type 1", poc1, 1920, 1088, 0},
      {"hrd", hrd, 1920, 1080, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    avc::SpsContext ctx;
    ASSERT_FALSE(avc::ParseSps(MakeSps(c.spec), ctx));
    EXPECT_EQ(ctx.Width, c.w);
    EXPECT_EQ(ctx.Height, c.h);
    EXPECT_EQ(ctx.FrameRate, c.fps);
  }
}

TEST(ParseSps, Errors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> nalu;
    std::string err;
  };
  SpsSpec sar0;
  sar0.vui = true;
  sar0.sarIdc = 0;
  SpsSpec sar17 = sar0;
  sar17.sarIdc = 17;
  SpsSpec bigCycle;
  bigCycle.pocType = 1;
  bigCycle.pocCycle = 256;
  SpsSpec bigCpb;
  bigCpb.vui = true;
  bigCpb.cpbCntMinus1 = 32;
  auto cut = MakeSps(SpsSpec{});
  cut.resize(6);
  const Case cases[] = {
      {"pps", {0x68, 0xeb, 0xe3, 0xcb}, "sps: nal type is not sps"},
      {"sar 0", MakeSps(sar0), "GetSARFromIDC: SAR bad index 0"},
      {"sar 17", MakeSps(sar17), "GetSARFromIDC: SAR bad index 17"},
      {"cut short", cut, "EOF"},
      {"poc cycle beyond 255", MakeSps(bigCycle), "sps: num_ref_frames_in_pic_order_cnt_cycle out of range"},
      {"cpb count beyond 32", MakeSps(bigCpb), "sps: cpb_cnt_minus1 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    avc::SpsContext ctx;
    auto err = avc::ParseSps(c.nalu, ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(ctx.Width, 0u);
  }
}

TEST(ParseSps, HugeCountsDoNotAllocate) {
  // num_ref_frames_in_pic_order_cnt_cycle = 2^32 - 2 in a few bytes: refused before any list is sized.
  BitWriter w;
  w.U(8, 0x67).U(8, 66).U(8, 0).U(8, 30).Ue(0).Ue(0).Ue(1).Flag(false).Se(0).Se(0).Ue(0xFFFFFFFEull).Trailing();
  avc::SpsContext ctx;
  auto err = avc::ParseSps(w.Escaped(), ctx);
  ASSERT_TRUE(err);
}

TEST(ParseSps, InvalidChromaFormatWithCropping) {
  BitWriter w;
  w.U(8, 0x67).U(8, 100).U(8, 0).U(8, 30).Ue(0).Ue(4).Ue(0).Ue(0).Flag(false).Flag(false);
  w.Ue(0).Ue(2).Ue(1).Flag(false).Ue(10).Ue(10).Flag(true).Flag(true).Flag(true).Ue(0).Ue(0).Ue(0).Ue(0).Flag(false);
  w.Trailing();
  avc::SpsContext ctx;
  auto err = avc::ParseSps(w.Escaped(), ctx);
  EXPECT_EQ(err.Text(), "Non-vaild chroma_format_idc value: 4");
}

TEST(GetSARfromIDC, Table) {
  auto r = avc::GetSARfromIDC(2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 12u);
  EXPECT_EQ(r->second, 11u);
  r = avc::GetSARfromIDC(16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 2u);
  EXPECT_FALSE(avc::GetSARfromIDC(0));
  EXPECT_EQ(avc::GetSARfromIDC(255).error().Text(), "SAR bad index 255");
}

}  // namespace
