// H.265 sequence parameter set (ITU-T H.265 7.3.2.2 with profile_tier_level, st_ref_pic_set,
// the VUI and HRD of Annex E and the range, multilayer, 3D and screen-content extensions).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace hevc {

using vornikerrors::Error;

// One temporal sub-layer below the highest. Fields whose present flag is false keep their
// defaults, so look at the flag before taking a 0 as a coded value.
struct SubLayer {
  bool ProfilePresentFlag = false;
  bool LevelPresentFlag = false;
  uint8_t ProfileSpace = 0;
  bool TierFlag = false;
  uint8_t ProfileIDC = 0;
  uint32_t ProfileCompatibilityFlags = 0;
  // These four repeat the top bits of ConstraintFlags, which still holds all 48 bits.
  bool ProgressiveSourceFlag = false;
  bool InterlacedSourceFlag = false;
  bool NonPackedConstraintFlag = false;
  bool FrameOnlyConstraintFlag = false;
  uint64_t ConstraintFlags = 0;
  // The 8-bit level of the sub-layer, 30 times the level number: 90 is level 3.
  uint8_t LayerIDC = 0;
};

// The general fields apply to the whole stream and so to its highest sub-layer. SubLayers
// therefore has MaxSubLayersMinus1 entries, one fewer than there are temporal layers, and is empty
// for a single layer.
struct ProfileTierLevel {
  uint8_t GeneralProfileSpace = 0;
  bool GeneralTierFlag = false;
  uint8_t GeneralProfileIDC = 0;
  uint32_t GeneralProfileCompatibilityFlags = 0;
  bool GeneralProgressiveSourceFlag = false;
  bool GeneralInterlacedSourceFlag = false;
  bool GeneralNonPackedConstraintFlag = false;
  bool GeneralFrameOnlyConstraintFlag = false;
  uint64_t GeneralConstraintIndicatorFlags = 0;  // 48 bits
  uint8_t GeneralLevelIDC = 0;
  std::vector<SubLayer> SubLayers;
};

// Cropping in chroma units, not luma samples. In 4:2:0 a unit is 2 samples in both directions, so
// a BottomOffset of 4 turns a coded height of 1088 into 1080.
struct ConformanceWindow {
  uint32_t LeftOffset = 0;
  uint32_t RightOffset = 0;
  uint32_t TopOffset = 0;
  uint32_t BottomOffset = 0;
};

struct SubLayerOrderingInfo {
  uint8_t MaxDecPicBufferingMinus1 = 0;
  uint8_t MaxNumReorderPics = 0;
  uint8_t MaxLatencyIncreasePlus1 = 0;
};

// One short-term reference picture set, S0 for pictures before the current one in output order and
// S1 for those after it. An explicitly coded set fills the lists, with one used flag per delta. A
// set predicted from its neighbour has only NumDeltaPocs: its lists are empty and both other
// counts are 0, so the lists' sizes can't stand in for the count.
struct ShortTermRPS {
  std::vector<uint32_t> DeltaPocS0;
  std::vector<uint32_t> DeltaPocS1;
  std::vector<bool> UsedByCurrPicS0;
  std::vector<bool> UsedByCurrPicS1;
  uint8_t NumNegativePics = 0;
  uint8_t NumPositivePics = 0;
  uint8_t NumDeltaPocs = 0;
};

// The SPS supplies the first two fields. The MSB pair belongs to slice-level syntax and keeps its
// defaults after parseSps.
struct LongTermRPS {
  uint16_t PocLsbLt = 0;
  bool UsedByCurrPicLtFlag = false;
  bool DeltaPocMsbPresentFlag = false;
  uint64_t DeltaPocMsbCycleLt = 0;
};

// Values for one coded picture buffer, still to be combined with the scales in HrdParameters. A
// BitRateValueMinus1 of 1000 with BitRateScale 0 means 1001 * 64 = 64064 bits per second.
struct SubLayerHrdParameters {
  uint32_t BitRateValueMinus1 = 0;
  uint32_t CpbSizeValueMinus1 = 0;
  uint32_t CpbSizeDuValueMinus1 = 0;
  uint32_t BitRateDuValueMinus1 = 0;
  bool CbrFlag = false;
};

struct SubLayerHrd {
  bool FixedPicRateGeneralFlag = false;
  bool FixedPicRateWithinCvsFlag = false;
  uint16_t ElementalDurationInTcMinus1 = 0;
  bool LowDelayHrdFlag = false;
  // One less than the number of buffers: 2 stands for three. A value of 32 makes the parse fail,
  // as the syntax stops at 31.
  uint8_t CpbCntMinus1 = 0;
  std::vector<SubLayerHrdParameters> NalHrdParameters;
  std::vector<SubLayerHrdParameters> VclHrdParameters;
};

// The fields before SubLayerHrd are common to all sub-layers, and SubLayerHrd holds what differs
// between them. Lengths with the Minus1 ending are bit widths less one: 23 means 24-bit delays.
struct HrdParameters {
  bool NalHrdParametersPresentFlag = false;
  bool VclHrdParametersPresentFlag = false;
  bool SubPicHrdParamsPresentFlag = false;
  uint8_t TickDivisorMinus2 = 0;
  uint8_t DuCpbRemovalDelayIncrementLengthMinus1 = 0;
  bool SubPicCpbParamsInPicTimingSeiFlag = false;
  uint8_t DpbOutputDelayDuLengthMinus1 = 0;
  uint8_t BitRateScale = 0;
  uint8_t CpbSizeScale = 0;
  uint8_t CpbSizeDuScale = 0;
  uint8_t InitialCpbRemovalDelayLengthMinus1 = 0;
  uint8_t AuCpbRemovalDelayLengthMinus1 = 0;
  uint8_t DpbOutputDelayLengthMinus1 = 0;
  // The type needs its namespace because the member has the same name and hides it inside the
  // struct; the same holds for the other qualified members in this header.
  std::vector<hevc::SubLayerHrd> SubLayerHrd;
};

struct BitstreamRestrictions {
  bool TilesFixedStructureFlag = false;
  bool MVOverPicBoundariesFlag = false;
  bool RestrictedRefsPicsListsFlag = false;
  uint64_t MinSpatialSegmentationIDC = 0;
  uint64_t MaxBytesPerPicDenom = 0;
  uint64_t MaxBitsPerMinCuDenom = 0;
  uint64_t Log2MaxMvLengthHorizontal = 0;
  uint64_t Log2MaxMvLengthVertical = 0;
};

// Display and timing hints, which don't change how samples are decoded. Many groups sit behind a
// present flag, and a 0 there can simply mean that the group was not sent.
struct VUIParameters {
  uint64_t SampleAspectRatioWidth = 0;
  uint64_t SampleAspectRatioHeight = 0;
  bool OverscanInfoPresentFlag = false;
  bool OverscanAppropriateFlag = false;
  bool VideoSignalTypePresentFlag = false;
  uint8_t VideoFormat = 0;
  bool VideoFullRangeFlag = false;
  bool ColourDescriptionFlag = false;
  uint8_t ColourPrimaries = 0;
  uint8_t TransferCharacteristics = 0;
  uint8_t MatrixCoefficients = 0;
  bool ChromaLocInfoPresentFlag = false;
  uint64_t ChromaSampleLocTypeTopField = 0;
  uint64_t ChromaSampleLocTypeBottomField = 0;
  bool NeutralChromaIndicationFlag = false;
  bool FieldSeqFlag = false;
  bool FrameFieldInfoPresentFlag = false;
  bool DefaultDisplayWindowFlag = false;
  uint64_t DefDispWinLeftOffset = 0;
  uint64_t DefDispWinRightOffset = 0;
  uint64_t DefDispWinTopOffset = 0;
  uint64_t DefDispWinBottomOffset = 0;
  bool TimingInfoPresentFlag = false;
  // The picture rate is TimeScale / NumUnitsInTick, so 25 over 1 is 25 pictures per second. Both
  // are 0 without timing info, so test before dividing.
  uint64_t NumUnitsInTick = 0;
  uint64_t TimeScale = 0;
  bool PocProportionalToTimingFlag = false;
  uint64_t NumTicksPocDiffOneMinus1 = 0;
  // Part of the timing info in the syntax, so it can be true only together with
  // TimingInfoPresentFlag.
  bool HrdParametersPresentFlag = false;
  std::optional<hevc::HrdParameters> HrdParameters;
  bool BitstreamRestrictionFlag = false;
  std::optional<BitstreamRestrictions> BitstreamResctrictions;
};

struct SPSRangeExtension {
  bool TransformSkipRotationEnabledFlag = false;
  bool TransformSkipContextEnabledFlag = false;
  bool ImplicitRdpcmEnabledFlag = false;
  bool ExplicitRdpcmEnabledFlag = false;
  bool ExtendedPrecisionProcessingFlag = false;
  bool IntraSmoothingDisabledFlag = false;
  bool HighPrecisionOffsetsEnabledFlag = false;
  bool PersistentRiceAdaptationEnabledFlag = false;
  bool CabacBypassAlignmentEnabledFlag = false;
};

struct SPSMultilayerExtension {
  bool InterViewMvVertConstraintFlag = false;
};

// The endings 0 and 1 separate the two rounds of the 3D syntax, which share their first two flags
// and then go on with different fields.
struct SPS3dExtension {
  bool IvDiMcEnabledFlag0 = false;
  bool IvMvScalEnabledFlag0 = false;
  uint64_t Og2IvmcSubPbSizeMinus3 = 0;
  bool IvResPredEnabledFlag = false;
  bool DepthRefEnabledFlag = false;
  bool VspMcEnabledFlag = false;
  bool DbbpEnabledFlag = false;
  bool IvDiMcEnabledFlag1 = false;
  bool IvMvScalEnabledFlag1 = false;
  bool TexMcEnabledFlag = false;
  uint64_t Log2TexmcSubPbSizeMinus3 = 0;
  bool IntraContourEnabledFlag = false;
  bool IntraDcOnlyWedgeEnabledFlag = false;
  bool CqtCuPartPredEnabledFlag = false;
  bool InterDcOnlyEnabledFlag = false;
  bool SkipIntraEnabledFlag = false;
};

// Reading this part takes the chroma format, which sets the number of colour components, and the
// bit depths, which set the width of the palette entries.
struct SPSSccExtension {
  bool CurrPicRefEnabledFlag = false;
  bool PaletteModeEnabledFlag = false;
  uint64_t PaletteMaxSize = 0;
  uint64_t DeltaPaletteMaxPredictorSize = 0;
  bool PalettePredictorInitializersPresentFlag = false;
  uint64_t NumPalettePredictorInitializersMinus1 = 0;
  std::vector<std::vector<uint64_t>> PalettePredictorInitializer;  // per colour component
  uint8_t MotionVectorResolutionControlIdc = 0;
  bool IntraBoundaryFilteringDisabledFlag = false;
};

// Values are kept as coded, with their Minus and Log2 forms, so a reader has to undo the offset.
// An optional extension or VUI is set just when its flag is true.
struct Sps {
  uint8_t VpsID = 0;
  uint8_t MaxSubLayersMinus1 = 0;
  bool TemporalIDNestingFlag = false;
  hevc::ProfileTierLevel ProfileTierLevel;
  uint8_t SpsID = 0;
  uint8_t ChromaFormatIDC = 0;
  bool SeparateColourPlaneFlag = false;
  bool ConformanceWindowFlag = false;
  // Coded size before cropping; the shown picture is smaller when ConformanceWindowFlag is set.
  uint32_t PicWidthInLumaSamples = 0;
  uint32_t PicHeightInLumaSamples = 0;
  hevc::ConformanceWindow ConformanceWindow;
  uint8_t BitDepthLumaMinus8 = 0;
  uint8_t BitDepthChromaMinus8 = 0;
  // Add 4 for the bit width of the order count's low part, which is also the width of PocLsbLt in
  // the stream.
  uint8_t Log2MaxPicOrderCntLsbMinus4 = 0;
  bool SubLayerOrderingInfoPresentFlag = false;
  // MaxSubLayersMinus1 + 1 entries, or a single one for the highest sub-layer when the flag above
  // is false. Don't index it by layer without looking at the flag.
  std::vector<SubLayerOrderingInfo> SubLayeringOrderingInfos;
  uint8_t Log2MinLumaCodingBlockSizeMinus3 = 0;
  uint8_t Log2DiffMaxMinLumaCodingBlockSize = 0;
  uint8_t Log2MinLumaTransformBlockSizeMinus2 = 0;
  uint8_t Log2DiffMaxMinLumaTransformBlockSize = 0;
  uint8_t MaxTransformHierarchyDepthInter = 0;
  uint8_t MaxTransformHierarchyDepthIntra = 0;
  bool ScalingListEnabledFlag = false;
  bool ScalingListDataPresentFlag = false;
  bool AmpEnabledFlag = false;
  bool SampleAdaptiveOffsetEnabledFlag = false;
  bool PCMEnabledFlag = false;
  uint8_t PcmSampleBitDepthLumaMinus1 = 0;
  uint8_t PcmSampleBitDepthChromaMinus1 = 0;
  uint16_t Log2MinPcmLumaCodingBlockSize = 0;
  uint16_t Log2DiffMaxMinPcmLumaCodingBlockSize = 0;
  bool PcmLoopFilterDisabledFlag = false;
  uint8_t NumShortTermRefPicSets = 0;
  std::vector<ShortTermRPS> ShortTermRefPicSets;
  bool LongTermRefPicsPresentFlag = false;
  uint8_t NumLongTermRefPics = 0;
  std::vector<LongTermRPS> LongTermRefPicSets;
  bool SpsTemporalMvpEnabledFlag = false;
  bool StrongIntraSmoothingEnabledFlag = false;
  bool VUIParametersPresentFlag = false;
  std::optional<VUIParameters> VUI;
  bool ExtensionPresentFlag = false;
  uint8_t Extension4bits = 0;
  bool RangeExtensionFlag = false;
  std::optional<SPSRangeExtension> RangeExtension;
  bool MultilayerExtensionFlag = false;
  std::optional<SPSMultilayerExtension> MultilayerExtension;
  bool D3ExtensionFlag = false;
  std::optional<SPS3dExtension> D3Extension;
  bool SccExtensionFlag = false;
  std::optional<SPSSccExtension> SccExtension;
  // Bits in stream order, collected only when Extension4bits is not 0.
  std::vector<bool> ExtensionDataFlag;
};

// One SPS NAL unit (2-byte header included), checked up to its rbsp_trailing_bits.
std::expected<Sps, Error> parseSps(std::span<const uint8_t> nalu);

}  // namespace hevc
