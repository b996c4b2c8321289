// H.265 decoder configuration: VPS/SPS/PPS out of the RTMP sequence header (classic codec
// id 12 and enhanced "hvc1"), the sequence header built from them, Annex-B joining and the
// SPS summary.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/hevc/sps.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace hevc {

extern const Error ErrHevc;  // "vaz.hevc: fxxk"

inline constexpr uint8_t kNaluTypeVps = 32;
inline constexpr uint8_t kNaluTypeSps = 33;
inline constexpr uint8_t kNaluTypePps = 34;
inline constexpr uint8_t kNaluTypeAud = 35;
inline constexpr uint8_t kNaluTypeSei = 39;

inline uint8_t ParseNaluType(uint8_t first) { return (first & 0x7E) >> 1; }

// NAL unit type to name, for the types the RTP depacketiser takes as single NAL units.
extern const std::map<uint8_t, std::string> NaluTypeNames;

struct SpsContext {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t FrameRate = 0;
  uint8_t ConfigurationVersion = 0;
  uint8_t GeneralProfileSpace = 0;
  uint8_t GeneralTierFlag = 0;
  uint8_t GeneralProfileIDC = 0;
  uint32_t GeneralProfileCompatibilityFlags = 0;
  uint64_t GeneralConstraintIndicatorFlags = 0;
  uint8_t GeneralLevelIDC = 0;
  uint8_t LengthSizeMinusOne = 0;
  uint8_t NumTemporalLayers = 0;
  uint8_t TemporalIdNested = 0;
  uint8_t ChromaFormat = 0;
  uint8_t BitDepthLumaMinus8 = 0;
  uint8_t BitDepthChromaMinus8 = 0;
  hevc::Sps Sps;
};

// The context the builders start from (version 1, 4-byte lengths, every flag bit set).
SpsContext NewBuilderContext();

struct VpsSpsPps {
  std::vector<uint8_t> Vps, Sps, Pps;  // empty: absent
};
struct VpsSpsPpsView {
  std::span<const uint8_t> Vps, Sps, Pps;
};

std::expected<VpsSpsPps, Error> ParseVpsSpsPpsFromSeqHeader(std::span<const uint8_t> payload);
std::expected<VpsSpsPpsView, Error> ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(std::span<const uint8_t> payload);
std::expected<VpsSpsPpsView, Error> ParseVpsSpsPpsFromEnhancedSeqHeader(std::span<const uint8_t> payload);
std::expected<std::vector<uint8_t>, Error> VpsSpsPpsSeqHeader2Annexb(std::span<const uint8_t> payload);
std::expected<std::vector<uint8_t>, Error> VpsSpsPpsEnhancedSeqHeader2Annexb(std::span<const uint8_t> payload);
// Checks VPS and SPS, then joins the three behind 00 00 00 01 each.
std::expected<std::vector<uint8_t>, Error> BuildVpsSpsPps2Annexb(std::span<const uint8_t> vps,
                                                                 std::span<const uint8_t> sps,
                                                                 std::span<const uint8_t> pps);
// The classic sequence header (codec id 12) with the record fields taken from VPS and SPS.
std::expected<std::vector<uint8_t>, Error> BuildSeqHeaderFromVpsSpsPps(std::span<const uint8_t> vps,
                                                                       std::span<const uint8_t> sps,
                                                                       std::span<const uint8_t> pps);

// Merges the VPS's profile_tier_level and sub-layer count into ctx.
Error ParseVps(std::span<const uint8_t> vps, SpsContext& ctx);
// Parses the SPS and updates ctx; ctx is left as it was on failure.
Error ParseSps(std::span<const uint8_t> sps, SpsContext& ctx);

}  // namespace hevc
