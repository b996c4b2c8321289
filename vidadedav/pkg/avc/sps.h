// H.264 sequence parameter set (ITU-T H.264 7.3.2.1.1 with the VUI of Annex E).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace avc {

using vornikerrors::Error;

using ScalingList = std::vector<int64_t>;

struct CpbEntry {
  uint64_t BitRateValueMinus1 = 0;
  uint64_t CpbSizeValueMinus1 = 0;
  bool CbrFlag = false;
};

struct HrdParameters {
  uint64_t CpbCountMinus1 = 0;
  uint64_t BitRateScale = 0;
  uint64_t CpbSizeScale = 0;
  std::vector<CpbEntry> CpbEntries;
  uint64_t InitialCpbRemovalDelayLengthMinus1 = 0;
  uint64_t CpbRemovalDelayLengthMinus1 = 0;
  uint64_t DpbOutputDelayLengthMinus1 = 0;
  uint64_t TimeOffsetLength = 0;
};

struct VUIParameters {
  uint64_t SampleAspectRatioWidth = 0;
  uint64_t SampleAspectRatioHeight = 0;
  bool OverscanInfoPresentFlag = false;
  bool OverscanAppropriateFlag = false;
  bool VideoSignalTypePresentFlag = false;
  uint64_t VideoFormat = 0;
  bool VideoFullRangeFlag = false;
  bool ColourDescriptionFlag = false;
  uint64_t ColourPrimaries = 0;
  uint64_t TransferCharacteristics = 0;
  uint64_t MatrixCoefficients = 0;
  bool ChromaLocInfoPresentFlag = false;
  uint64_t ChromaSampleLocTypeTopField = 0;
  uint64_t ChromaSampleLocTypeBottomField = 0;
  bool TimingInfoPresentFlag = false;
  uint64_t NumUnitsInTick = 0;
  uint64_t TimeScale = 0;
  bool FixedFrameRateFlag = false;
  bool NalHrdParametersPresentFlag = false;
  std::optional<HrdParameters> NalHrdParameters;
  bool VclHrdParametersPresentFlag = false;
  std::optional<HrdParameters> VclHrdParameters;
  bool LowDelayHrdFlag = false;
  bool PicStructPresentFlag = false;
  bool BitstreamRestrictionFlag = false;
  bool MotionVectorsOverPicBoundariesFlag = false;
  uint64_t MaxBytesPerPicDenom = 0;
  uint64_t MaxBitsPerMbDenom = 0;
  uint64_t Log2MaxMvLengthHorizontal = 0;
  uint64_t Log2MaxMvLengthVertical = 0;
  uint64_t MaxNumReorderFrames = 0;
  uint64_t MaxDecFrameBuffering = 0;
};

struct Sps {
  uint32_t Profile = 0;
  uint32_t ProfileCompatibility = 0;
  uint32_t Level = 0;
  uint32_t ParameterID = 0;
  uint8_t ChromaFormatIDC = 1;
  bool SeparateColourPlaneFlag = false;
  uint64_t BitDepthLumaMinus8 = 0;
  uint64_t BitDepthChromaMinus8 = 0;
  bool QPPrimeYZeroTransformBypassFlag = false;
  bool SeqScalingMatrixPresentFlag = false;
  std::vector<ScalingList> SeqScalingLists;
  uint64_t Log2MaxFrameNumMinus4 = 0;
  uint64_t PicOrderCntType = 0;
  uint64_t Log2MaxPicOrderCntLsbMinus4 = 0;
  bool DeltaPicOrderAlwaysZeroFlag = false;
  int64_t OffsetForNonRefPic = 0;
  int64_t OffsetForTopToBottomField = 0;
  std::vector<int64_t> RefFramesInPicOrderCntCycle;
  uint64_t NumRefFrames = 0;
  bool GapsInFrameNumValueAllowedFlag = false;
  bool FrameMbsOnlyFlag = false;
  bool MbAdaptiveFrameFieldFlag = false;
  bool Direct8x8InferenceFlag = false;
  bool FrameCroppingFlag = false;
  uint64_t FrameCropLeftOffset = 0;
  uint64_t FrameCropRightOffset = 0;
  uint64_t FrameCropTopOffset = 0;
  uint64_t FrameCropBottomOffset = 0;
  uint64_t Width = 0;
  uint64_t Height = 0;
  int64_t NrBytesBeforeVUI = 0;
  int64_t NrBytesRead = 0;
  std::optional<VUIParameters> VUI;

  // TimeScale / (2 * NumUnitsInTick); 0 without timing.
  double Fps() const;
};

struct SpsContext {
  uint8_t Profile = 0;
  uint8_t ProfileCompatibility = 0;
  uint8_t Level = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t FrameRate = 0;
  avc::Sps Sps;
};

// Parses one SPS NAL unit (header byte included) into ctx.
Error ParseSps(std::span<const uint8_t> nalu, SpsContext& ctx);

// Sample aspect ratio of Table E-1 for aspect_ratio_idc 1..16.
std::expected<std::pair<uint64_t, uint64_t>, Error> GetSARfromIDC(uint64_t idc);

// Largest values the standard allows for counts that size lists.
inline constexpr uint64_t kMaxRefFramesInPicOrderCntCycle = 255;
inline constexpr uint64_t kMaxCpbCntMinus1 = 31;

}  // namespace avc
