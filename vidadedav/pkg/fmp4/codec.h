// The codec records that describe an fMP4 track.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vidadedav/pkg/aac/aac.h"

namespace fmp4 {

struct Codec {
  virtual ~Codec() = default;
  virtual bool IsVideo() const = 0;
};

struct CodecH264 : Codec {
  std::vector<uint8_t> SPS, PPS;  // one NAL unit each, header included
  bool IsVideo() const override { return true; }
};

struct CodecH265 : Codec {
  std::vector<uint8_t> SPS, PPS, VPS;
  bool IsVideo() const override { return true; }
};

struct CodecAV1 : Codec {
  std::vector<uint8_t> SequenceHeader;  // a whole AV1CodecConfigurationRecord
  bool IsVideo() const override { return true; }
};

struct CodecAAC : Codec {
  std::optional<aac::AscContext> Ctx;  // absent when the configuration did not parse
  std::vector<uint8_t> AscData;
  bool IsVideo() const override { return false; }
};

struct CodecOpus : Codec {
  int ChannelCount = 2;
  bool IsVideo() const override { return false; }
};

struct CodecFLAC : Codec {
  int ChannelCount = 1;
  uint8_t CodecId = 7;  // FLV sound format of the source: 7 A-law, 8 mu-law
  bool IsVideo() const override { return false; }
};

using CodecPtr = std::shared_ptr<const Codec>;

}  // namespace fmp4
