// The RTMP AVC sequence header: a 5-byte FLV video tag header and an AVC decoder
// configuration record ("avcC").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace avc {

using vornikerrors::Error;

struct SpsPps {
  std::vector<uint8_t> Sps;  // empty: absent
  std::vector<uint8_t> Pps;
};

struct SpsPpsView {
  std::span<const uint8_t> Sps;
  std::span<const uint8_t> Pps;
};

// Exactly one SPS and one PPS, copied.
std::expected<SpsPps, Error> ParseSpsPpsFromSeqHeader(std::span<const uint8_t> payload);
// Exactly one SPS and one PPS, as views into the payload.
std::expected<SpsPpsView, Error> ParseSpsPpsFromSeqHeaderWithoutMalloc(std::span<const uint8_t> payload);
// Every SPS, then every PPS, each behind 00 00 00 01.
std::expected<std::vector<uint8_t>, Error> SpsPpsSeqHeader2Annexb(std::span<const uint8_t> payload);
// The sequence header for one SPS and one PPS; the SPS must parse.
std::expected<std::vector<uint8_t>, Error> BuildSeqHeaderFromSpsPps(std::span<const uint8_t> sps,
                                                                    std::span<const uint8_t> pps);

}  // namespace avc
