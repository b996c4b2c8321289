/*
 * Builds init segments from hand-made codec records and checks the bytes at fixed places in the
 * result. H264 and Aac make the records, Marshal runs Init::Marshal and copies the buffer out, and
 * FindBoxes gives the offset of a box's first byte, its size field. Offsets in the checks
 * therefore count the box header: +8 is the start of a plain box's content, +12 that of a full
 * box, after version and flags.
 */
#include "vidadedav/pkg/fmp4/init.h"

#include <gtest/gtest.h>

#include "tests/fmp4/boxes.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace fmp4 {
namespace {

using Bytes = std::vector<uint8_t>;
using fmp4peer::Be32;
using fmp4peer::FindBoxes;
namespace td = remux::testdata;

std::shared_ptr<CodecH264> H264(Bytes sps = td::kSps) {
  auto c = std::make_shared<CodecH264>();
  c->SPS = std::move(sps);
  c->PPS = td::kPps;
  return c;
}
std::shared_ptr<CodecAAC> Aac(Bytes asc = td::kAsc) {
  auto c = std::make_shared<CodecAAC>();
  c->AscData = asc;
  aac::AscContext ctx;
  // Ctx is set when the configuration parses (an Error that tests false is success); otherwise the
  // record carries AscData alone.
  if (!ctx.Unpack(asc)) c->Ctx = ctx;
  return c;
}

Bytes Marshal(const Init& init, Error* err = nullptr) {
  Buffer b;
  Error e = init.Marshal(b);
  if (err) *err = e;
  return Bytes(b.Bytes().begin(), b.Bytes().end());
}

TEST(Fmp4Init, TrackCountsAndOrder) {
  struct Case {
    const char* name;
    std::vector<InitTrack> tracks;
    std::vector<std::string> handlers;
  } cases[] = {
      {"audio only", {{1, 44100, 0, 0, Aac()}}, {"soun"}},
      {"video only", {{1, 90000, 0, 0, H264()}}, {"vide"}},
      {"video then audio", {{1, 90000, 0, 0, H264()}, {2, 44100, 0, 0, Aac()}}, {"vide", "soun"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    Bytes b = Marshal({c.tracks}, &err);
    ASSERT_FALSE(err) << err.Text();
    auto top = fmp4peer::TopBoxes(b);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].first, "ftyp");
    EXPECT_EQ(top[0].second, 32u);
    EXPECT_EQ(top[1].first, "moov");
    EXPECT_EQ(top[1].second + 32, b.size());
    EXPECT_EQ(FindBoxes(b, "trak").size(), c.tracks.size());
    auto trex = FindBoxes(b, "trex");
    ASSERT_EQ(trex.size(), c.tracks.size());
    auto hdlr = FindBoxes(b, "hdlr");
    ASSERT_EQ(hdlr.size(), c.handlers.size());
    for (size_t i = 0; i < hdlr.size(); ++i) {
      // handler_type sits after the 12-byte full box header and the 4-byte pre_defined field,
      // hence +16. Pairing hdlr[i] with trex[i] relies on both following the order of Tracks.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[hdlr[i] + 16]), 4), c.handlers[i]);
      EXPECT_EQ(Be32(b, trex[i] + 12), static_cast<uint32_t>(c.tracks[i].ID));
    }
  }
}

TEST(Fmp4Init, AvcCTakesCompatibilityByteFromSps) {
  Bytes sps = td::kSps;
  // Byte 0 of the SPS is the NAL header, 1 the profile, 2 the constraint flags and 3 the level;
  // avcC repeats bytes 1 to 3 after its version byte.
  sps[2] = 0x40;
  Bytes b = Marshal({{{1, 90000, 0, 0, H264(sps)}}});
  auto at = FindBoxes(b, "avcC");
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(b[at[0] + 8], 1);
  EXPECT_EQ(b[at[0] + 9], 0x64);   // High profile
  EXPECT_EQ(b[at[0] + 10], 0x40);  // as stored
  EXPECT_EQ(b[at[0] + 11], 0x0a);
  // tkhd width and height in 16.16
  auto tk = FindBoxes(b, "tkhd");
  ASSERT_EQ(tk.size(), 1u);
  EXPECT_EQ(Be32(b, tk[0] + 84) >> 16, 64u);
  EXPECT_EQ(Be32(b, tk[0] + 88) >> 16, 48u);
}

TEST(Fmp4Init, HvcCCompatibilityOfMainProfile) {
  auto c = std::make_shared<CodecH265>();
  c->VPS = td::kVps, c->SPS = td::kHevcSps, c->PPS = td::kHevcPps;
  Error err;
  Bytes b = Marshal({{{1, 90000, 0, 0, c}}}, &err);
  ASSERT_FALSE(err) << err.Text();
  auto at = FindBoxes(b, "hvcC");
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(b[at[0] + 9], 1);  // Main
  // Compatibility flags run from the top bit, so bits 1 and 2, Main and Main 10, give 0x40000000 +
  // 0x20000000.
  EXPECT_EQ(Be32(b, at[0] + 10), 0x60000000u);
  // constraint flags as the SPS carries them (progressive, frame only: 0x90 then zeros)
  EXPECT_EQ(b[at[0] + 14], 0x90);
  EXPECT_EQ(b[at[0] + 20], 0x1e);  // level 3.0
  EXPECT_EQ(FindBoxes(b, "hev1").size(), 1u);
}

TEST(Fmp4Init, EsdsSizesAndDefaultBitrates) {
  struct Case {
    Bytes asc;
    // A descriptor's length counts what follows it. dsi is the configuration's size; dc adds 13
    // fixed bytes and a 5-byte tag and length, 13 + 5 + 2 = 20; es adds 3 + 5 in front and a
    // 6-byte SL descriptor behind, 3 + 5 + 20 + 6 = 34.
    uint8_t es, dc, dsi;
  } cases[] = {{{0x12, 0x10}, 34, 20, 2}, {{0x12, 0x10, 0x56, 0xE5, 0x00}, 37, 23, 5}};
  for (const auto& c : cases) {
    Bytes b = Marshal({{{2, 44100, 0, 0, Aac(c.asc)}}});
    auto at = FindBoxes(b, "esds");
    ASSERT_EQ(at.size(), 1u);
    size_t d = at[0] + 12;
    EXPECT_EQ(b[d], 0x03);
    // Lengths are padded to four bytes with 0x80 continuation bytes, so the positions below hold
    // for both configurations.
    EXPECT_EQ(Bytes(b.begin() + d + 1, b.begin() + d + 5), (Bytes{0x80, 0x80, 0x80, c.es}));
    EXPECT_EQ(Be32(b, d + 5) >> 16, 2u);  // ES_ID
    EXPECT_EQ(b[d + 8], 0x04);
    EXPECT_EQ(b[d + 12], c.dc);
    EXPECT_EQ(b[d + 13], 0x40);
    EXPECT_EQ(b[d + 14], 0x15);
    EXPECT_EQ(Be32(b, d + 18), kDefaultAudioBitrate);
    EXPECT_EQ(Be32(b, d + 22), kDefaultAudioBitrate);
    EXPECT_EQ(b[d + 26], 0x05);
    EXPECT_EQ(b[d + 30], c.dsi);
    EXPECT_EQ(Bytes(b.begin() + d + 31, b.begin() + d + 31 + c.asc.size()), c.asc);
    auto bt = FindBoxes(b, "btrt");
    ASSERT_EQ(bt.size(), 1u);
    EXPECT_EQ(Be32(b, bt[0] + 12), kDefaultAudioBitrate);
    // mp4a: two channels at 44100
    auto mp4a = FindBoxes(b, "mp4a");
    ASSERT_EQ(mp4a.size(), 1u);
    EXPECT_EQ(Be32(b, mp4a[0] + 24) >> 16, 2u);
    EXPECT_EQ(Be32(b, mp4a[0] + 32) >> 16, 44100u);
  }
}

TEST(Fmp4Init, FlacAndOpusEntries) {
  auto f = std::make_shared<CodecFLAC>();
  auto o = std::make_shared<CodecOpus>();
  Bytes b = Marshal({{{1, 8000, 0, 0, f}}});
  auto d = FindBoxes(b, "dfLa");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(Be32(b, d[0]), 50u);
  EXPECT_EQ(Be32(b, d[0] + 8), 0u);   // version and flags
  EXPECT_EQ(b[d[0] + 12], 0x80);      // last block, STREAMINFO
  // STREAMINFO packs 20 bits of rate, 3 of channels less one and 5 of sample size less one:
  // 0x01F40 is 8000, then 0 for mono and 15 for 16 bits.
  EXPECT_EQ(Bytes(b.begin() + d[0] + 26, b.begin() + d[0] + 30), (Bytes{0x01, 0xF4, 0x00, 0xF0}));
  Bytes ob = Marshal({{{1, 48000, 0, 0, o}}});
  auto dops = FindBoxes(ob, "dOps");
  ASSERT_EQ(dops.size(), 1u);
  // Version 0, 2 channels, pre-skip 0x0138 = 312, input rate 0xBB80 = 48000, gain 0, mapping
  // family 0.
  EXPECT_EQ(Bytes(ob.begin() + dops[0] + 8, ob.begin() + dops[0] + 19),
            (Bytes{0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0}));
}

TEST(Fmp4Init, FailuresNameTheirCause) {
  auto noPps = std::make_shared<CodecH264>();
  noPps->SPS = td::kSps;
  // The helper supplies a PPS, so this record passes the check for missing sets and fails in the
  // parser.
  auto badSps = H264(Bytes{0x67, 0x64});
  auto h265 = std::make_shared<CodecH265>();
  h265->SPS = td::kHevcSps;
  auto av1Empty = std::make_shared<CodecAV1>();
  auto av1Bad = std::make_shared<CodecAV1>();
  av1Bad->SequenceHeader = {0x01, 0x02};
  struct Case {
    CodecPtr codec;
    const Error* want;
  } cases[] = {{nullptr, &ErrCodecNotForTrack}, {noPps, &ErrH264ParamsMissing}, {badSps, &ErrH264ParseSps},
               {h265, &ErrH265ParamsMissing}, {av1Empty, &ErrAv1HeaderMissing}, {av1Bad, &ErrAv1HeaderParse}};
  for (const auto& c : cases) {
    Error err;
    Marshal({{{1, 90000, 0, 0, c.codec}}}, &err);
    EXPECT_EQ(err, *c.want) << err.Text();
  }
}

}  // namespace
}  // namespace fmp4
