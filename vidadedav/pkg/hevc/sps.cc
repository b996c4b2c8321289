/*
 * Parses one H.265 SPS NAL unit into an Sps. parseSps checks the NAL type and then hands a single
 * bit reader from helper to helper, so their order is the order of the syntax and a wrong bit
 * count in one of them shifts everything read after it. The helpers return no status: a failure
 * stays in the reader, and parseSps looks at it between stages and at the end. Values read early
 * steer later reads, such as the sub-layer count, the chroma format, the bit depths and the
 * picture order count width.
 */
#include "vidadedav/pkg/hevc/sps.h"

#include <algorithm>
#include <string>

#include "vidadedav/pkg/hevc/sps_pieces.h"

namespace hevc {

namespace {

using bits::EBSPReader;

constexpr int kMaxShortTermRefPics = 16;

// Reads the 88 bits that the general part and a sub-layer share: 2 + 1 + 5 + 32 + 48. The level is
// not among them, because a sub-layer can carry a profile without a level.
void ReadPtlBody(EBSPReader& r, uint8_t& space, bool& tier, uint8_t& idc, uint32_t& compat, uint64_t& constraint,
                 bool (&flags)[4]) {
  space = static_cast<uint8_t>(r.Read(2));
  tier = r.Read(1);
  idc = static_cast<uint8_t>(r.Read(5));
  compat = static_cast<uint32_t>(r.Read(32));
  constraint = r.Read(48);
  // The four source flags are the top bits of the 48-bit field, so they are copied out of it and
  // not read again. With a first byte of 0x90 (1001 0000) flags 0 and 3 are true.
  for (int i = 0; i < 4; ++i) flags[i] = (constraint >> (47 - i)) & 1;
}

ProfileTierLevel parseProfileTierLevel(EBSPReader& r, uint8_t maxSubLayersMinus1) {
  ProfileTierLevel p;
  bool f[4];
  ReadPtlBody(r, p.GeneralProfileSpace, p.GeneralTierFlag, p.GeneralProfileIDC, p.GeneralProfileCompatibilityFlags,
              p.GeneralConstraintIndicatorFlags, f);
  p.GeneralProgressiveSourceFlag = f[0];
  p.GeneralInterlacedSourceFlag = f[1];
  p.GeneralNonPackedConstraintFlag = f[2];
  p.GeneralFrameOnlyConstraintFlag = f[3];
  p.GeneralLevelIDC = static_cast<uint8_t>(r.Read(8));
  p.SubLayers.resize(maxSubLayersMinus1);  // at most 7
  // The present flags of all sub-layers come before the first sub-layer body, which is why there
  // are two loops over the same vector.
  for (auto& s : p.SubLayers) {
    s.ProfilePresentFlag = r.Read(1);
    s.LevelPresentFlag = r.Read(1);
  }
  // The syntax pads the flag pairs to eight as soon as there is one sub-layer. With 2 sub-layers,
  // 4 flag bits and 2 * 6 = 12 padding bits make 16; with none, nothing is read.
  if (maxSubLayersMinus1 > 0 && maxSubLayersMinus1 < 8) r.Read(2 * (8 - maxSubLayersMinus1));
  for (auto& s : p.SubLayers) {
    if (s.ProfilePresentFlag) {
      ReadPtlBody(r, s.ProfileSpace, s.TierFlag, s.ProfileIDC, s.ProfileCompatibilityFlags, s.ConstraintFlags, f);
      s.ProgressiveSourceFlag = f[0];
      s.InterlacedSourceFlag = f[1];
      s.NonPackedConstraintFlag = f[2];
      s.FrameOnlyConstraintFlag = f[3];
    }
    if (s.LevelPresentFlag) s.LayerIDC = static_cast<uint8_t>(r.Read(8));
  }
  return p;
}

// Moves the reader over the scaling lists without keeping a value, since the fields behind them
// can only be found by decoding these variable-length codes. The error tests in the loops end the
// walk soon after the data runs out.
void readPastScalingListData(EBSPReader& r) {
  for (int sizeId = 0; sizeId < 4 && !r.Err(); ++sizeId) {
    // The largest size has two matrices, the smaller ones six each.
    int matrices = sizeId == 3 ? 2 : 6;
    for (int m = 0; m < matrices && !r.Err(); ++m) {
      // A 0 flag means the list is copied from another one, so a single delta follows and no
      // coefficients.
      if (!r.Read(1)) {
        r.ReadExpGolomb();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      // 16 coefficients for sizeId 0 and 64 from sizeId 1 on, where the formula gives 64, 256 and
      // 1024 and is capped.
      int coefNum = std::min(64, 1 << (4 + 2 * sizeId));
      if (sizeId > 1) r.ReadSignedGolomb();  // scaling_list_dc_coef_minus8
      for (int i = 0; i < coefNum && !r.Err(); ++i) r.ReadSignedGolomb();
    }
  }
}

// Reads set number idx, either spelled out or predicted from the set before it. The sets in sps
// must already hold all earlier ones, so parseSps appends each set before it asks for the next.
ShortTermRPS parseShortTermRPS(EBSPReader& r, size_t idx, const Sps& sps) {
  ShortTermRPS s;
  // The first set has nothing to be predicted from and its flag is not in the stream; the
  // short-circuit keeps that bit from being read.
  bool predicted = idx > 0 && r.Read(1);
  if (predicted) {
    const ShortTermRPS& ref = sps.ShortTermRefPicSets[idx - 1];
    r.Read(1);           // delta_rps_sign
    r.ReadExpGolomb();   // abs_delta_rps_minus1
    // One round more than the reference has pictures, because the reference picture itself is a
    // candidate too: 4 pictures give 5 rounds.
    for (int j = 0; j <= ref.NumDeltaPocs && !r.Err(); ++j) {
      bool used = r.Read(1);
      // The second flag is in the stream only when the first is 0.
      bool useDelta = used ? false : r.Read(1);
      // A predicted set keeps only this count and leaves its delta lists empty. The count has to
      // be right, since a following predicted set uses it as its own loop length.
      if (used || useDelta) ++s.NumDeltaPocs;
    }
    return s;
  }
  uint64_t neg = r.ReadExpGolomb();
  uint64_t pos = r.ReadExpGolomb();
  s.NumNegativePics = static_cast<uint8_t>(neg);
  s.NumPositivePics = static_cast<uint8_t>(pos);
  if (s.NumNegativePics > kMaxShortTermRefPics || s.NumPositivePics > kMaxShortTermRefPics) {
    // The return type has no room for an error, so it is put into the reader, where parseSps finds
    // it after this set.
    r.SetErr(Error::New("more than " + std::to_string(kMaxShortTermRefPics) + " short term reference pictures"));
    return s;
  }
  s.NumDeltaPocs = static_cast<uint8_t>(s.NumNegativePics + s.NumPositivePics);
  for (int i = 0; i < s.NumNegativePics; ++i) {
    // The stream holds the distance minus 1. The stored value is the step from the previous
    // picture, not a running sum: three neighbours give 1, 1, 1.
    s.DeltaPocS0.push_back(static_cast<uint32_t>(r.ReadExpGolomb() + 1));
    s.UsedByCurrPicS0.push_back(r.Read(1));
  }
  for (int i = 0; i < s.NumPositivePics; ++i) {
    s.DeltaPocS1.push_back(static_cast<uint32_t>(r.ReadExpGolomb() + 1));
    s.UsedByCurrPicS1.push_back(r.Read(1));
  }
  return s;
}

// Reads from the SPS id to the transform depths. MaxSubLayersMinus1 must be set before the call.
void ParseSizes(EBSPReader& r, Sps& s) {
  s.SpsID = static_cast<uint8_t>(r.ReadExpGolomb());
  s.ChromaFormatIDC = static_cast<uint8_t>(r.ReadExpGolomb());
  // This bit exists only for 4:4:4; reading it for other formats would shift the picture size.
  if (s.ChromaFormatIDC == 3) s.SeparateColourPlaneFlag = r.Read(1);
  s.PicWidthInLumaSamples = static_cast<uint32_t>(r.ReadExpGolomb());
  s.PicHeightInLumaSamples = static_cast<uint32_t>(r.ReadExpGolomb());
  s.ConformanceWindowFlag = r.Read(1);
  if (s.ConformanceWindowFlag) {
    s.ConformanceWindow.LeftOffset = static_cast<uint32_t>(r.ReadExpGolomb());
    s.ConformanceWindow.RightOffset = static_cast<uint32_t>(r.ReadExpGolomb());
    s.ConformanceWindow.TopOffset = static_cast<uint32_t>(r.ReadExpGolomb());
    s.ConformanceWindow.BottomOffset = static_cast<uint32_t>(r.ReadExpGolomb());
  }
  s.BitDepthLumaMinus8 = static_cast<uint8_t>(r.ReadExpGolomb());
  s.BitDepthChromaMinus8 = static_cast<uint8_t>(r.ReadExpGolomb());
  s.Log2MaxPicOrderCntLsbMinus4 = static_cast<uint8_t>(r.ReadExpGolomb());
  s.SubLayerOrderingInfoPresentFlag = r.Read(1);
  // Without the flag there is one entry, for the highest sub-layer. With MaxSubLayersMinus1 = 2
  // the loop runs for 0, 1, 2 or for 2 alone.
  for (int i = s.SubLayerOrderingInfoPresentFlag ? 0 : s.MaxSubLayersMinus1; i <= s.MaxSubLayersMinus1; ++i) {
    SubLayerOrderingInfo o;
    o.MaxDecPicBufferingMinus1 = static_cast<uint8_t>(r.ReadExpGolomb());
    o.MaxNumReorderPics = static_cast<uint8_t>(r.ReadExpGolomb());
    o.MaxLatencyIncreasePlus1 = static_cast<uint8_t>(r.ReadExpGolomb());
    s.SubLayeringOrderingInfos.push_back(o);
  }
  s.Log2MinLumaCodingBlockSizeMinus3 = static_cast<uint8_t>(r.ReadExpGolomb());
  s.Log2DiffMaxMinLumaCodingBlockSize = static_cast<uint8_t>(r.ReadExpGolomb());
  s.Log2MinLumaTransformBlockSizeMinus2 = static_cast<uint8_t>(r.ReadExpGolomb());
  s.Log2DiffMaxMinLumaTransformBlockSize = static_cast<uint8_t>(r.ReadExpGolomb());
  s.MaxTransformHierarchyDepthInter = static_cast<uint8_t>(r.ReadExpGolomb());
  s.MaxTransformHierarchyDepthIntra = static_cast<uint8_t>(r.ReadExpGolomb());
}

void ParseCodingTools(EBSPReader& r, Sps& s) {
  s.ScalingListEnabledFlag = r.Read(1);
  if (s.ScalingListEnabledFlag) {
    s.ScalingListDataPresentFlag = r.Read(1);
    if (s.ScalingListDataPresentFlag) readPastScalingListData(r);
  }
  s.AmpEnabledFlag = r.Read(1);
  s.SampleAdaptiveOffsetEnabledFlag = r.Read(1);
  s.PCMEnabledFlag = r.Read(1);
  if (s.PCMEnabledFlag) {
    s.PcmSampleBitDepthLumaMinus1 = static_cast<uint8_t>(r.Read(4));
    s.PcmSampleBitDepthChromaMinus1 = static_cast<uint8_t>(r.Read(4));
    s.Log2MinPcmLumaCodingBlockSize = static_cast<uint16_t>(r.ReadExpGolomb());
    s.Log2DiffMaxMinPcmLumaCodingBlockSize = static_cast<uint16_t>(r.ReadExpGolomb());
    s.PcmLoopFilterDisabledFlag = r.Read(1);
  }
}

void ParseLongTerm(EBSPReader& r, Sps& s) {
  s.LongTermRefPicsPresentFlag = r.Read(1);
  if (!s.LongTermRefPicsPresentFlag) return;
  s.NumLongTermRefPics = static_cast<uint8_t>(r.ReadExpGolomb());
  // The width of each entry comes from a field ParseSizes stored: a value of 4 gives 8 bits.
  int lsbBits = s.Log2MaxPicOrderCntLsbMinus4 + 4;
  for (int i = 0; i < s.NumLongTermRefPics && !r.Err(); ++i) {
    LongTermRPS lt;
    lt.PocLsbLt = static_cast<uint16_t>(r.Read(lsbBits));
    lt.UsedByCurrPicLtFlag = r.Read(1);
    s.LongTermRefPicSets.push_back(lt);
  }
}

void ParseExtensions(EBSPReader& r, Sps& s) {
  s.ExtensionPresentFlag = r.Read(1);
  if (s.ExtensionPresentFlag) {
    s.RangeExtensionFlag = r.Read(1);
    s.MultilayerExtensionFlag = r.Read(1);
    s.D3ExtensionFlag = r.Read(1);
    s.SccExtensionFlag = r.Read(1);
    s.Extension4bits = static_cast<uint8_t>(r.Read(4));
  }
  // The extension bodies follow in the order of their flags. Without ExtensionPresentFlag the
  // flags keep their false defaults and nothing more is read here.
  if (s.RangeExtensionFlag) {
    SPSRangeExtension e;
    e.TransformSkipRotationEnabledFlag = r.Read(1);
    e.TransformSkipContextEnabledFlag = r.Read(1);
    e.ImplicitRdpcmEnabledFlag = r.Read(1);
    e.ExplicitRdpcmEnabledFlag = r.Read(1);
    e.ExtendedPrecisionProcessingFlag = r.Read(1);
    e.IntraSmoothingDisabledFlag = r.Read(1);
    e.HighPrecisionOffsetsEnabledFlag = r.Read(1);
    e.PersistentRiceAdaptationEnabledFlag = r.Read(1);
    e.CabacBypassAlignmentEnabledFlag = r.Read(1);
    s.RangeExtension = e;
  }
  if (s.MultilayerExtensionFlag) s.MultilayerExtension = SPSMultilayerExtension{static_cast<bool>(r.Read(1))};
  if (s.D3ExtensionFlag) s.D3Extension = detail::parseSPS3dExtension(r);
  if (s.SccExtensionFlag)
    s.SccExtension = detail::parseSPSSccExtension(r, s.ChromaFormatIDC, s.BitDepthLumaMinus8, s.BitDepthChromaMinus8);
}

}  // namespace

std::expected<Sps, Error> parseSps(std::span<const uint8_t> nalu) {
  EBSPReader r(nalu);
  Sps s;
  uint64_t header = r.Read(16);
  // Checked before the type, so that an empty or one-byte input reports the read error and not a
  // wrong NAL type.
  if (r.Err()) return std::unexpected(r.Err());
  // The type is the six bits after the top bit: 0x4201 >> 9 = 33 for an SPS, 0x4401 >> 9 = 34 for
  // a PPS.
  uint64_t type = (header >> 9) & 0x3F;
  if (type != 33) return std::unexpected(Error::New("NALU type is " + std::to_string(type) + " not SPS"));
  s.VpsID = static_cast<uint8_t>(r.Read(4));
  s.MaxSubLayersMinus1 = static_cast<uint8_t>(r.Read(3));
  s.TemporalIDNestingFlag = r.Read(1);
  s.ProfileTierLevel = parseProfileTierLevel(r, s.MaxSubLayersMinus1);
  ParseSizes(r, s);
  ParseCodingTools(r, s);
  s.NumShortTermRefPicSets = static_cast<uint8_t>(r.ReadExpGolomb());
  for (size_t i = 0; i < s.NumShortTermRefPicSets; ++i) {
    // The new set is complete before push_back can move the vector, so the reference to the
    // previous set inside the call stays valid.
    s.ShortTermRefPicSets.push_back(parseShortTermRPS(r, i, s));
    if (r.Err()) return std::unexpected(r.Err());
  }
  ParseLongTerm(r, s);
  s.SpsTemporalMvpEnabledFlag = r.Read(1);
  s.StrongIntraSmoothingEnabledFlag = r.Read(1);
  s.VUIParametersPresentFlag = r.Read(1);
  if (s.VUIParametersPresentFlag) s.VUI = detail::parseVUI(r, s.MaxSubLayersMinus1);
  // Also catches errors from the earlier helpers when there are no short-term sets and the loop
  // above did not run.
  if (r.Err()) return std::unexpected(r.Err());
  ParseExtensions(r, s);
  if (s.Extension4bits != 0) {
    // The number of these flags is not coded: they go on until only the trailing bits are left.
    // The stop bit must stay unread for the check below.
    for (;;) {
      Error err;
      bool more = r.MoreRbspData(&err);
      if (err) return std::unexpected(err);
      if (!more) break;
      s.ExtensionDataFlag.push_back(r.Read(1));
    }
  }
  // An error already held by the reader is the earlier cause and is preferred to the one returned
  // here.
  if (auto err = r.ReadRbspTrailingBits()) return std::unexpected(r.Err() ? r.Err() : err);
  if (r.Err()) return std::unexpected(r.Err());
  return s;
}

}  // namespace hevc
