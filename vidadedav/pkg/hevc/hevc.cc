/*
 * Converts H.265 parameter sets between the RTMP sequence header, separate VPS/SPS/PPS units and
 * Annex-B. Reading goes through one record parser: the classic and enhanced entry points check
 * their own leading bytes, then share it because the record starts at byte 5 in both. Its views
 * can be copied or joined behind start codes. Building runs the other way: a context from
 * NewBuilderContext goes through ParseVps and then ParseSps, and its fields fill the record. That
 * order matters, because the VPS merges into the context while the SPS overwrites most of it.
 */
#include "vidadedav/pkg/hevc/hevc.h"

#include <algorithm>

#include "vidadedav/pkg/avc/errors.h"
#include "vidadedav/utils/vornikbits/bit_reader.h"

namespace hevc {

const Error ErrHevc = Error::New("vaz.hevc: fxxk");

// Types 10-15, 24-31 and 36-38 have no entry, so look names up with find; at() throws for them.
const std::map<uint8_t, std::string> NaluTypeNames = {
    {0, "TrailN"},    {1, "TrailR"},      {2, "TsaN"},       {3, "TsaR"},      {4, "StsaN"},     {5, "StsaR"},
    {6, "RadlN"},     {7, "RadlR"},       {8, "RaslN"},      {9, "RaslR"},     {16, "BlaWlp"},   {17, "BlaWradl"},
    {18, "BlaNlp"},   {19, "IDR"},        {20, "IDRNLP"},    {21, "CRANUT"},   {22, "IrapVcl22"}, {23, "IrapVcl23"},
    {32, "VPS"},      {33, "SPS"},        {34, "PPS"},       {35, "AUD"},      {39, "SEI"},      {40, "SEISuffix"},
};

namespace {

// Does no bounds check: off + 1 must lie inside p. ReadArray ensures that by checking the
// five-byte head first.
uint32_t Be16(std::span<const uint8_t> p, size_t off) { return (uint32_t{p[off]} << 8) | p[off + 1]; }

// The default argument is evaluated at the call, so the error records the line of the failed check
// rather than this one.
Error Fail(std::source_location loc = std::source_location::current()) { return vornikerrors::Wrap(ErrHevc, loc); }

// One array of the record at off: its type, a count of exactly 1 and the unit within the payload.
// need is how many bytes must follow the unit (the next array's head).
bool ReadArray(std::span<const uint8_t> p, size_t off, uint8_t type, size_t need, std::span<const uint8_t>* out) {
  if (off + 5 > p.size()) return false;
  // The mask drops the two top bits, which are not part of the type: 0x20 and 0xA0 both read as
  // 32, the VPS.
  if ((p[off] & 0x3F) != type || p[off + 1] != 0 || p[off + 2] != 1) return false;
  size_t len = Be16(p, off + 3);
  // With off 28, a 24-byte unit and need 5, the payload must hold at least 62 bytes. On failure
  // out is left untouched.
  if (p.size() < off + 5 + len + need) return false;
  *out = p.subspan(off + 5, len);
  return true;
}

// The views point into p, so p must outlive them. The arrays must come in the order VPS, SPS, PPS.
std::expected<VpsSpsPpsView, Error> parseVpsSpsPpsFromRecord(std::span<const uint8_t> p) {
  // Byte 27 is the array count: 5 tag bytes plus 22 fixed record bytes come before it. A fourth
  // array is accepted but not read.
  if (p.size() < 33 || (p[27] != 3 && p[27] != 4)) return std::unexpected(Fail());
  VpsSpsPpsView v;
  if (!ReadArray(p, 28, kNaluTypeVps, 5, &v.Vps)) return std::unexpected(Fail());
  // 33 is the first array's offset 28 plus its 5-byte head. A 24-byte VPS puts the SPS array at
  // 57, and a 40-byte SPS then puts the PPS array at 102.
  size_t q = 33 + v.Vps.size();
  if (!ReadArray(p, q, kNaluTypeSps, 5, &v.Sps)) return std::unexpected(Fail());
  size_t r = q + 5 + v.Sps.size();
  if (!ReadArray(p, r, kNaluTypePps, 0, &v.Pps)) return std::unexpected(Fail());
  return v;
}

void Join(std::vector<uint8_t>& out, std::span<const uint8_t> a) {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), a.begin(), a.end());
}

std::vector<uint8_t> Annexb(const VpsSpsPpsView& v) {
  std::vector<uint8_t> out;
  // 12 is three start codes of 4 bytes.
  out.reserve(12 + v.Vps.size() + v.Sps.size() + v.Pps.size());
  Join(out, v.Vps);
  Join(out, v.Sps);
  Join(out, v.Pps);
  return out;
}

std::vector<uint8_t> Copy(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Writes the layout ReadArray expects: type, a count of 1, a 16-bit big-endian length, then the
// unit. The caller must keep the unit within 0xFFFF bytes.
void PutArray(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> unit) {
  out.push_back(type);
  out.push_back(0x00);
  out.push_back(0x01);
  out.push_back(static_cast<uint8_t>(unit.size() >> 8));
  out.push_back(static_cast<uint8_t>(unit.size()));
  out.insert(out.end(), unit.begin(), unit.end());
}

// Merges one profile_tier_level into ctx. The 96 general bits are read before ctx is touched, so
// running out there changes nothing; the sub-layer part is read after the merge.
Error parsePtl(vornikbits::BitReader& br, uint8_t maxSubLayersMinus1, SpsContext& ctx) {
  uint8_t space = br.ReadBits8(2).value;
  uint8_t tier = br.ReadBits8(1).value;
  uint8_t idc = br.ReadBits8(5).value;
  uint32_t compat = br.ReadBits32(32).value;
  uint64_t constraint = br.ReadBits64(48).value;
  uint8_t level = br.ReadBits8(8).value;
  if (br.Err()) return br.Err();
  ctx.GeneralProfileSpace = space;
  // A higher tier brings its own level even if that is lower: tier 0 level 120 merged with tier 1
  // level 93 gives tier 1 level 93. Otherwise the larger level stays.
  if (ctx.GeneralTierFlag < tier) {
    ctx.GeneralLevelIDC = level;
    ctx.GeneralTierFlag = tier;
  } else {
    ctx.GeneralLevelIDC = std::max(ctx.GeneralLevelIDC, level);
  }
  ctx.GeneralProfileIDC = std::max(ctx.GeneralProfileIDC, idc);
  // ANDing keeps only flags set on both sides, which is why the builder context starts with every
  // bit set; from 0 the result would stay 0.
  ctx.GeneralProfileCompatibilityFlags &= compat;
  ctx.GeneralConstraintIndicatorFlags &= constraint;
  if (maxSubLayersMinus1 == 0) return Error();
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = br.ReadBit().value;
    levelPresent[i] = br.ReadBit().value;
  }
  // The flag pairs are padded to eight, 16 bits in total: with two sub-layers flagged, six pairs
  // are skipped here.
  for (int i = maxSubLayersMinus1; i < 8; ++i) br.ReadBits8(2);
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    // 88 bits are the general fields without the level (2+1+5+32+48); the level is the other 8.
    if (profilePresent[i]) br.SkipBits(88);
    if (levelPresent[i]) br.SkipBits(8);
  }
  return br.Err();
}

}  // namespace

SpsContext NewBuilderContext() {
  SpsContext c;
  c.ConfigurationVersion = 1;
  c.LengthSizeMinusOne = 3;
  c.GeneralProfileCompatibilityFlags = 0xFFFFFFFF;
  c.GeneralConstraintIndicatorFlags = 0xFFFFFFFFFFFF;
  return c;
}

std::expected<VpsSpsPpsView, Error> ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(std::span<const uint8_t> p) {
  if (p.size() < 5) return std::unexpected(vornikerrors::Wrap(avc::ErrShortBuffer));
  // 0x1C is a key frame with codec id 12; the zeros are the sequence header packet type and a zero
  // composition time.
  if (p[0] != 0x1C || p[1] != 0 || p[2] != 0 || p[3] != 0 || p[4] != 0) return std::unexpected(Fail());
  return parseVpsSpsPpsFromRecord(p);
}

std::expected<VpsSpsPps, Error> ParseVpsSpsPpsFromSeqHeader(std::span<const uint8_t> p) {
  auto v = ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(p);
  if (!v) return std::unexpected(v.error());
  return VpsSpsPps{Copy(v->Vps), Copy(v->Sps), Copy(v->Pps)};
}

// The low four bits of the first byte are the packet type, and 0 marks a sequence start.
std::expected<VpsSpsPpsView, Error> ParseVpsSpsPpsFromEnhancedSeqHeader(std::span<const uint8_t> p) {
  if (p.size() < 33 || (p[0] & 0x0F) != 0) return std::unexpected(Fail());
  return parseVpsSpsPpsFromRecord(p);
}

std::expected<std::vector<uint8_t>, Error> VpsSpsPpsSeqHeader2Annexb(std::span<const uint8_t> p) {
  auto v = ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(p);
  if (!v) return std::unexpected(v.error());
  return Annexb(*v);
}

std::expected<std::vector<uint8_t>, Error> VpsSpsPpsEnhancedSeqHeader2Annexb(std::span<const uint8_t> p) {
  auto v = ParseVpsSpsPpsFromEnhancedSeqHeader(p);
  if (!v) return std::unexpected(v.error());
  return Annexb(*v);
}

std::expected<std::vector<uint8_t>, Error> BuildVpsSpsPps2Annexb(std::span<const uint8_t> vps,
                                                                 std::span<const uint8_t> sps,
                                                                 std::span<const uint8_t> pps) {
  // The context serves only as a check here and is dropped; the output carries the units' bytes
  // unchanged, and the PPS is not parsed.
  SpsContext ctx = NewBuilderContext();
  if (auto err = ParseVps(vps, ctx)) return std::unexpected(err);
  if (auto err = ParseSps(sps, ctx)) return std::unexpected(err);
  return Annexb({vps, sps, pps});
}

std::expected<std::vector<uint8_t>, Error> BuildSeqHeaderFromVpsSpsPps(std::span<const uint8_t> vps,
                                                                       std::span<const uint8_t> sps,
                                                                       std::span<const uint8_t> pps) {
  SpsContext ctx = NewBuilderContext();
  if (auto err = ParseVps(vps, ctx)) return std::unexpected(err);
  if (auto err = ParseSps(sps, ctx)) return std::unexpected(err);
  // The record's length fields are 16 bits: a longer set would come out corrupted.
  if (vps.size() > 0xFFFF || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return std::unexpected(Fail());
  std::vector<uint8_t> out;
  // 43 is 28 bytes before the first array plus three 5-byte array heads.
  out.reserve(43 + vps.size() + sps.size() + pps.size());
  out.insert(out.end(), {0x1C, 0x00, 0x00, 0x00, 0x00, ctx.ConfigurationVersion});
  // Two bits of space, one of tier, five of profile: 0, 1 and 2 give 0x22.
  out.push_back(static_cast<uint8_t>((ctx.GeneralProfileSpace << 6) | (ctx.GeneralTierFlag << 5) | ctx.GeneralProfileIDC));
  uint32_t c = ctx.GeneralProfileCompatibilityFlags;
  out.insert(out.end(), {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                         static_cast<uint8_t>(c)});
  uint64_t k = ctx.GeneralConstraintIndicatorFlags;
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(k >> shift));
  out.push_back(ctx.GeneralLevelIDC);
  out.insert(out.end(), {0xF0, 0x00, 0xFC});
  // The unused high bits are set to ones: chroma format 1 gives 0xFD, and 10-bit luma below gives
  // 0xFA.
  out.push_back(static_cast<uint8_t>(0xFC | ctx.ChromaFormat));
  out.push_back(static_cast<uint8_t>(0xF8 | ctx.BitDepthLumaMinus8));
  out.push_back(static_cast<uint8_t>(0xF8 | ctx.BitDepthChromaMinus8));
  out.insert(out.end(), {0x00, 0x00});
  // One layer, nested, with 4-byte lengths gives 8 + 4 + 3 = 0x0F.
  out.push_back(static_cast<uint8_t>((ctx.NumTemporalLayers << 3) | (ctx.TemporalIdNested << 2) | ctx.LengthSizeMinusOne));
  out.push_back(0x03);
  PutArray(out, 0x20, vps);
  PutArray(out, 0x21, sps);
  PutArray(out, 0x22, pps);
  return out;
}

Error ParseVps(std::span<const uint8_t> vps, SpsContext& ctx) {
  if (vps.size() < 2) return Fail();
  // RBSP of the body: every 00 00 03 becomes 00 00.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(vps.size() - 2);
  for (size_t i = 2; i < vps.size();) {
    if (i + 2 < vps.size() && vps[i] == 0 && vps[i + 1] == 0 && vps[i + 2] == 3) {
      rbsp.push_back(0);
      rbsp.push_back(0);
      i += 3;
    } else {
      rbsp.push_back(vps[i++]);
    }
  }
  vornikbits::BitReader br(rbsp);
  // Skips 12 bits before the sub-layer count and 17 after it, 32 bits with the count, so
  // profile_tier_level starts at byte 4 of the body. The nesting flag is among those skipped; ctx
  // takes it from the SPS.
  br.SkipBits(12);
  uint8_t maxSubLayersMinus1 = br.ReadBits8(3).value;
  br.SkipBits(17);
  if (br.Err()) return Fail();
  ctx.NumTemporalLayers = std::max<uint8_t>(ctx.NumTemporalLayers, static_cast<uint8_t>(maxSubLayersMinus1 + 1));
  return parsePtl(br, maxSubLayersMinus1, ctx);
}

Error ParseSps(std::span<const uint8_t> sps, SpsContext& ctx) {
  if (sps.size() < 2) return Fail();
  auto parsed = parseSps(sps);
  if (!parsed) return parsed.error();
  Sps& s = *parsed;
  const auto& ptl = s.ProfileTierLevel;
  ctx.NumTemporalLayers = std::max<uint8_t>(ctx.NumTemporalLayers, static_cast<uint8_t>(s.MaxSubLayersMinus1 + 1));
  if (s.TemporalIDNestingFlag) ctx.TemporalIdNested = 1;
  // Profile, level and flags replace what the VPS merged, while the tier and nesting flags can
  // only be raised to 1 and the layer count keeps the larger value.
  ctx.GeneralProfileSpace = ptl.GeneralProfileSpace;
  if (ptl.GeneralTierFlag) ctx.GeneralTierFlag = 1;
  ctx.GeneralProfileIDC = ptl.GeneralProfileIDC;
  ctx.GeneralLevelIDC = ptl.GeneralLevelIDC;
  ctx.GeneralProfileCompatibilityFlags = ptl.GeneralProfileCompatibilityFlags;
  ctx.GeneralConstraintIndicatorFlags = ptl.GeneralConstraintIndicatorFlags;
  ctx.ChromaFormat = s.ChromaFormatIDC;
  ctx.BitDepthLumaMinus8 = s.BitDepthLumaMinus8;
  ctx.BitDepthChromaMinus8 = s.BitDepthChromaMinus8;
  // Window offsets count chroma samples, so they are scaled to luma: in 4:2:0, height 1088 with a
  // bottom offset of 4 gives 1088 - 2 * 4 = 1080.
  uint32_t subW = 1, subH = 1;
  if (s.ChromaFormatIDC == 1) {
    subW = 2;
    subH = 2;
  } else if (s.ChromaFormatIDC == 2) {
    subW = 2;
  }
  const auto& w = s.ConformanceWindow;
  ctx.Width = s.PicWidthInLumaSamples - subW * (w.LeftOffset + w.RightOffset);
  ctx.Height = s.PicHeightInLumaSamples - subH * (w.TopOffset + w.BottomOffset);
  // Stays 0 without VUI timing or with a zero tick, which also avoids the division. The quotient
  // is truncated: 30000 / 1001 gives 29.
  ctx.FrameRate = 0;
  if (s.VUI && s.VUI->NumUnitsInTick != 0)
    ctx.FrameRate = static_cast<uint32_t>(static_cast<double>(s.VUI->TimeScale) / static_cast<double>(s.VUI->NumUnitsInTick));
  // Must come last: ptl and w refer into s, which is moved from here.
  ctx.Sps = std::move(s);
  return Error();
}

}  // namespace hevc
