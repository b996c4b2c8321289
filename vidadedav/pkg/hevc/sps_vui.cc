#include "vidadedav/pkg/avc/sps.h"
#include "vidadedav/pkg/hevc/sps_pieces.h"

namespace hevc::detail {

namespace {

// The standard's ranges: cpb_cnt_minus1 0..31; 128 palette predictor entries; bit depths up to 16.
constexpr uint64_t kMaxCpbCntMinus1 = 31;
constexpr uint64_t kMaxPalettePredictorSize = 128;
constexpr uint8_t kMaxBitDepthMinus8 = 8;

const Error kErrCpbCnt = Error::New("cpb_cnt_minus1 out of range");
const Error kErrPaletteSize = Error::New("palette predictor initializers out of range");
const Error kErrBitDepth = Error::New("bit depth out of range");

std::vector<SubLayerHrdParameters> parseSubLayerHrdParameters(EBSPReader& r, uint8_t cpbCntMinus1, bool subPic) {
  std::vector<SubLayerHrdParameters> v;
  v.reserve(size_t{cpbCntMinus1} + 1);
  for (int i = 0; i <= cpbCntMinus1 && !r.Err(); ++i) {
    SubLayerHrdParameters p;
    p.BitRateValueMinus1 = static_cast<uint32_t>(r.ReadExpGolomb());
    p.CpbSizeValueMinus1 = static_cast<uint32_t>(r.ReadExpGolomb());
    if (subPic) {
      p.CpbSizeDuValueMinus1 = static_cast<uint32_t>(r.ReadExpGolomb());
      p.BitRateDuValueMinus1 = static_cast<uint32_t>(r.ReadExpGolomb());
    }
    p.CbrFlag = r.Read(1);
    v.push_back(p);
  }
  return v;
}

BitstreamRestrictions parseBitstreamRestrictions(EBSPReader& r) {
  BitstreamRestrictions b;
  b.TilesFixedStructureFlag = r.Read(1);
  b.MVOverPicBoundariesFlag = r.Read(1);
  b.RestrictedRefsPicsListsFlag = r.Read(1);
  b.MinSpatialSegmentationIDC = r.ReadExpGolomb();
  b.MaxBytesPerPicDenom = r.ReadExpGolomb();
  b.MaxBitsPerMinCuDenom = r.ReadExpGolomb();
  b.Log2MaxMvLengthHorizontal = r.ReadExpGolomb();
  b.Log2MaxMvLengthVertical = r.ReadExpGolomb();
  return b;
}

void ParseAspectRatio(EBSPReader& r, VUIParameters& v) {
  if (!r.Read(1)) return;
  uint64_t idc = r.Read(8);
  if (idc == 255) {
    v.SampleAspectRatioWidth = r.Read(16);
    v.SampleAspectRatioHeight = r.Read(16);
    return;
  }
  if (r.Err()) return;
  auto sar = avc::GetSARfromIDC(idc);
  if (!sar) {
    r.SetErr(Error::WithCause("GetSARFromIDC: " + sar.error().Text(), sar.error()));
    return;
  }
  v.SampleAspectRatioWidth = sar->first;
  v.SampleAspectRatioHeight = sar->second;
}

}  // namespace

HrdParameters parseHrdParameters(EBSPReader& r, bool commonInfPresent, uint8_t maxSubLayersMinus1) {
  HrdParameters h;
  if (commonInfPresent) {
    h.NalHrdParametersPresentFlag = r.Read(1);
    h.VclHrdParametersPresentFlag = r.Read(1);
    if (h.NalHrdParametersPresentFlag || h.VclHrdParametersPresentFlag) {
      h.SubPicHrdParamsPresentFlag = r.Read(1);
      if (h.SubPicHrdParamsPresentFlag) {
        h.TickDivisorMinus2 = static_cast<uint8_t>(r.Read(8));
        h.DuCpbRemovalDelayIncrementLengthMinus1 = static_cast<uint8_t>(r.Read(5));
        h.SubPicCpbParamsInPicTimingSeiFlag = r.Read(1);
        h.DpbOutputDelayDuLengthMinus1 = static_cast<uint8_t>(r.Read(5));
      }
      h.BitRateScale = static_cast<uint8_t>(r.Read(4));
      h.CpbSizeScale = static_cast<uint8_t>(r.Read(4));
      if (h.SubPicHrdParamsPresentFlag) h.CpbSizeDuScale = static_cast<uint8_t>(r.Read(4));
      h.InitialCpbRemovalDelayLengthMinus1 = static_cast<uint8_t>(r.Read(5));
      h.AuCpbRemovalDelayLengthMinus1 = static_cast<uint8_t>(r.Read(5));
      h.DpbOutputDelayLengthMinus1 = static_cast<uint8_t>(r.Read(5));
    }
  }
  for (int i = 0; i <= maxSubLayersMinus1 && !r.Err(); ++i) {
    SubLayerHrd s;
    s.FixedPicRateGeneralFlag = r.Read(1);
    s.FixedPicRateWithinCvsFlag = s.FixedPicRateGeneralFlag ? true : static_cast<bool>(r.Read(1));
    if (s.FixedPicRateWithinCvsFlag) {
      s.ElementalDurationInTcMinus1 = static_cast<uint16_t>(r.ReadExpGolomb());
    } else {
      s.LowDelayHrdFlag = r.Read(1);
    }
    if (!s.LowDelayHrdFlag) {
      uint64_t cnt = r.ReadExpGolomb();
      if (cnt > kMaxCpbCntMinus1) {
        r.SetErr(kErrCpbCnt);
        break;
      }
      s.CpbCntMinus1 = static_cast<uint8_t>(cnt);
    }
    if (h.NalHrdParametersPresentFlag)
      s.NalHrdParameters = parseSubLayerHrdParameters(r, s.CpbCntMinus1, h.SubPicHrdParamsPresentFlag);
    if (h.VclHrdParametersPresentFlag)
      s.VclHrdParameters = parseSubLayerHrdParameters(r, s.CpbCntMinus1, h.SubPicHrdParamsPresentFlag);
    h.SubLayerHrd.push_back(std::move(s));
  }
  return h;
}

VUIParameters parseVUI(EBSPReader& r, uint8_t maxSubLayersMinus1) {
  VUIParameters v;
  ParseAspectRatio(r, v);
  v.OverscanInfoPresentFlag = r.Read(1);
  if (v.OverscanInfoPresentFlag) v.OverscanAppropriateFlag = r.Read(1);
  v.VideoSignalTypePresentFlag = r.Read(1);
  if (v.VideoSignalTypePresentFlag) {
    v.VideoFormat = static_cast<uint8_t>(r.Read(3));
    v.VideoFullRangeFlag = r.Read(1);
    v.ColourDescriptionFlag = r.Read(1);
    if (v.ColourDescriptionFlag) {
      v.ColourPrimaries = static_cast<uint8_t>(r.Read(8));
      v.TransferCharacteristics = static_cast<uint8_t>(r.Read(8));
      v.MatrixCoefficients = static_cast<uint8_t>(r.Read(8));
    }
  }
  v.ChromaLocInfoPresentFlag = r.Read(1);
  if (v.ChromaLocInfoPresentFlag) {
    v.ChromaSampleLocTypeTopField = r.ReadExpGolomb();
    v.ChromaSampleLocTypeBottomField = r.ReadExpGolomb();
  }
  v.NeutralChromaIndicationFlag = r.Read(1);
  v.FieldSeqFlag = r.Read(1);
  v.FrameFieldInfoPresentFlag = r.Read(1);
  v.DefaultDisplayWindowFlag = r.Read(1);
  if (v.DefaultDisplayWindowFlag) {
    v.DefDispWinLeftOffset = r.ReadExpGolomb();
    v.DefDispWinRightOffset = r.ReadExpGolomb();
    v.DefDispWinTopOffset = r.ReadExpGolomb();
    v.DefDispWinBottomOffset = r.ReadExpGolomb();
  }
  v.TimingInfoPresentFlag = r.Read(1);
  if (v.TimingInfoPresentFlag) {
    v.NumUnitsInTick = r.Read(32);
    v.TimeScale = r.Read(32);
    v.PocProportionalToTimingFlag = r.Read(1);
    if (v.PocProportionalToTimingFlag) v.NumTicksPocDiffOneMinus1 = r.ReadExpGolomb();
    v.HrdParametersPresentFlag = r.Read(1);
    if (v.HrdParametersPresentFlag) v.HrdParameters = parseHrdParameters(r, true, maxSubLayersMinus1);
  }
  v.BitstreamRestrictionFlag = r.Read(1);
  if (v.BitstreamRestrictionFlag) v.BitstreamResctrictions = parseBitstreamRestrictions(r);
  return v;
}

SPS3dExtension parseSPS3dExtension(EBSPReader& r) {
  SPS3dExtension e;
  e.IvDiMcEnabledFlag0 = r.Read(1);
  e.IvMvScalEnabledFlag0 = r.Read(1);
  e.Og2IvmcSubPbSizeMinus3 = r.ReadExpGolomb();
  e.IvResPredEnabledFlag = r.Read(1);
  e.DepthRefEnabledFlag = r.Read(1);
  e.VspMcEnabledFlag = r.Read(1);
  e.DbbpEnabledFlag = r.Read(1);
  e.IvDiMcEnabledFlag1 = r.Read(1);
  e.IvMvScalEnabledFlag1 = r.Read(1);
  e.TexMcEnabledFlag = r.Read(1);
  e.Log2TexmcSubPbSizeMinus3 = r.ReadExpGolomb();
  e.IntraContourEnabledFlag = r.Read(1);
  e.IntraDcOnlyWedgeEnabledFlag = r.Read(1);
  e.CqtCuPartPredEnabledFlag = r.Read(1);
  e.InterDcOnlyEnabledFlag = r.Read(1);
  e.SkipIntraEnabledFlag = r.Read(1);
  return e;
}

SPSSccExtension parseSPSSccExtension(EBSPReader& r, uint8_t chromaFormatIdc, uint8_t bitDepthLumaMinus8,
                                     uint8_t bitDepthChromaMinus8) {
  SPSSccExtension e;
  e.CurrPicRefEnabledFlag = r.Read(1);
  e.PaletteModeEnabledFlag = r.Read(1);
  if (e.PaletteModeEnabledFlag) {
    e.PaletteMaxSize = r.ReadExpGolomb();
    e.DeltaPaletteMaxPredictorSize = r.ReadExpGolomb();
    e.PalettePredictorInitializersPresentFlag = r.Read(1);
    if (e.PalettePredictorInitializersPresentFlag) {
      e.NumPalettePredictorInitializersMinus1 = r.ReadExpGolomb();
      if (e.NumPalettePredictorInitializersMinus1 >= kMaxPalettePredictorSize) {
        r.SetErr(kErrPaletteSize);
        return e;
      }
      if (bitDepthLumaMinus8 > kMaxBitDepthMinus8 || bitDepthChromaMinus8 > kMaxBitDepthMinus8) {
        r.SetErr(kErrBitDepth);
        return e;
      }
      int comps = chromaFormatIdc == 0 ? 1 : 3;
      size_t n = e.NumPalettePredictorInitializersMinus1 + 1;
      e.PalettePredictorInitializer.resize(static_cast<size_t>(comps));
      for (int c = 0; c < comps && !r.Err(); ++c) {
        int bits = (c == 0 ? bitDepthLumaMinus8 : bitDepthChromaMinus8) + 8;
        auto& list = e.PalettePredictorInitializer[static_cast<size_t>(c)];
        list.reserve(n);
        for (size_t i = 0; i < n && !r.Err(); ++i) list.push_back(r.Read(bits));
      }
    }
  }
  e.MotionVectorResolutionControlIdc = static_cast<uint8_t>(r.Read(2));
  e.IntraBoundaryFilteringDisabledFlag = r.Read(1);
  return e;
}

}  // namespace hevc::detail
