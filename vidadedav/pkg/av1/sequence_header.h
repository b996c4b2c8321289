// The AV1 sequence header OBU (AV1 5.5) and the codec configuration record ("av1C").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vidadedav/pkg/av1/obu_bitstream.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace av1 {

using vornikerrors::Error;

extern const Error ErrSequenceHeaderNotFound;  // "sequence header not found"
extern const Error ErrInvalidMarker;           // "invalid marker value found in AV1CodecConfigurationRecord"
extern const Error ErrUnsupportedVersion;      // "unsupported AV1CodecConfigurationRecord version"

using SequenceHeader_SeqForceScreenContentTools = uint8_t;
using SequenceHeader_SeqForceIntegerMv = uint8_t;
using SequenceHeader_ColorPrimaries = uint8_t;
using SequenceHeader_TransferCharacteristics = uint8_t;
using SequenceHeader_MatrixCoefficients = uint8_t;
using SequenceHeader_ChromaSamplePosition = uint8_t;

inline constexpr uint8_t kSelect = 2;  // SELECT_SCREEN_CONTENT_TOOLS / SELECT_INTEGER_MV

struct TimingInfo {
  uint32_t NumUnitsInDisplayTick = 0;
  uint32_t TimeScale = 0;
  uint8_t EqualPictureInterval = 0;
  int64_t NumTicksPerPictureMinus1 = 0;
};

struct SequenceHeader_ColorConfig {
  bool HighBitDepth = false;
  bool TwelveBit = false;
  int BitDepth = 0;
  bool MonoChrome = false;
  bool ColorDescriptionPresentFlag = false;
  SequenceHeader_ColorPrimaries ColorPrimaries = 0;
  SequenceHeader_TransferCharacteristics TransferCharacteristics = 0;
  SequenceHeader_MatrixCoefficients MatrixCoefficients = 0;
  bool ColorRange = false;
  bool SubsamplingX = false;
  bool SubsamplingY = false;
  SequenceHeader_ChromaSamplePosition ChromaSamplePosition = 0;
};

struct OBUSequenceHeader {
  uint8_t SeqProfile = 0;
  bool StillPicture = false;
  bool ReducedStillPictureHeader = false;
  bool TimingInfoPresentFlag = false;
  av1::TimingInfo TimingInfo;
  bool DecoderModelInfoPresentFlag = false;
  bool InitialDisplayDelayPresentFlag = false;
  uint8_t OperatingPointsCntMinus1 = 0;
  std::vector<uint16_t> OperatingPointIdc;
  std::vector<uint8_t> SeqLevelIdx;
  std::vector<bool> SeqTier;
  std::vector<bool> DecoderModelPresentForThisOp;
  std::vector<bool> InitialDisplayPresentForThisOp;
  std::vector<uint8_t> InitialDisplayDelayMinus1;
  uint32_t MaxFrameWidthMinus1 = 0;
  uint32_t MaxFrameHeightMinus1 = 0;
  bool FrameIDNumbersPresentFlag = false;
  bool Use128x128Superblock = false;
  bool EnableFilterIntra = false;
  bool EnableIntraEdgeFilter = false;
  bool EnableInterintraCompound = false;
  bool EnableMaskedCompound = false;
  bool EnableWarpedMotion = false;
  bool EnableDualFilter = false;
  bool EnableOrderHint = false;
  bool EnableJntComp = false;
  bool EnableRefFrameMvs = false;
  bool SeqChooseScreenContentTools = false;
  SequenceHeader_SeqForceScreenContentTools SeqForceScreenContentTools = 0;
  bool SeqChooseIntegerMv = false;
  SequenceHeader_SeqForceIntegerMv SeqForceIntegerMv = 0;
  uint8_t OrderHintBitsMinus1 = 0;
  bool EnableSuperRes = false;
  bool EnableCdef = false;
  bool EnableRestoration = false;
  SequenceHeader_ColorConfig ColorConfig;

  // One OBU, header included (with or without its size field).
  Error Unmarshal(std::span<const uint8_t> obu);
  uint32_t Width() const { return MaxFrameWidthMinus1 + 1; }
  uint32_t Height() const { return MaxFrameHeightMinus1 + 1; }
};

struct AV1CodecConfigurationRecord {
  uint8_t Marker = 0;
  uint8_t Version = 0;
  uint8_t SeqProfile = 0;
  uint8_t SeqLevelIdx0 = 0;
  uint8_t SeqTier0 = 0;
  uint8_t HighBitdepth = 0;
  uint8_t TwelveBit = 0;
  uint8_t Monochrome = 0;
  uint8_t ChromaSubsamplingX = 0;
  uint8_t ChromaSubsamplingY = 0;
  uint8_t ChromaSamplePosition = 0;
  uint8_t InitialPresentationDelayPresent = 0;
  uint8_t InitialPresentationDelayMinusOne = 0;
  std::span<const uint8_t> ConfigOBUs;  // view into the record
  OBUSequenceHeader SequenceHeader;

  Error Unmarshal(std::span<const uint8_t> record);
};

// The first sequence header OBU of a bitstream, without its size field.
std::expected<std::vector<uint8_t>, Error> AV1FindSequenceHeader(std::span<const uint8_t> bitstream);

// Joins OBUs into a bitstream, adding a size field to each OBU that lacks one.
std::expected<std::vector<uint8_t>, Error> BitstreamMarshal(const std::vector<std::vector<uint8_t>>& obus);

// True when the temporal unit carries a sequence header OBU.
bool IsKeyFrame(const std::vector<std::vector<uint8_t>>& obus);

}  // namespace av1
