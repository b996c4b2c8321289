// AAC knowledge of the stream server: the leading fields of an AudioSpecificConfig, the 7-byte
// ADTS header (no CRC), the RTMP/FLV AAC sequence header and ADTS framing of access units.
// Every function is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace aac {

using vornikerrors::Error;

extern const Error ErrSamplingFrequencyIndex;  // "vaz.aac: invalid sampling frequency index"

inline constexpr size_t kAdtsHeaderLength = 7;

struct AscContext {
  uint8_t AudioObjectType = 0;         // 2 LC, 5 SBR, 29 PS
  uint8_t SamplingFrequencyIndex = 0;
  uint8_t ChannelConfiguration = 0;

  // Reads the first 13 bits; needs at least 2 bytes.
  Error Unpack(std::span<const uint8_t> asc);
  // 2 bytes: the three fields and three zero bits.
  std::vector<uint8_t> Pack() const;
  // The rate of SamplingFrequencyIndex; -1 and an error (logged) for an index of 13 or more.
  std::expected<int, Error> GetSamplingFrequency() const;
  // Writes the 7-byte ADTS header for an access unit of auLength bytes into out[0..7).
  Error PackToAdtsHeader(std::span<uint8_t> out, int auLength) const;
  std::vector<uint8_t> PackAdtsHeader(int auLength) const;
};

struct AdtsHeaderContext {
  AscContext AscCtx;
  uint16_t FrameLength = 0;  // header included

  Error Unpack(std::span<const uint8_t> adts);
};

std::expected<std::vector<uint8_t>, Error> MakeAscWithAdtsHeader(std::span<const uint8_t> adts);
// 0xAF 0x00 followed by the ASC: the payload of an RTMP AAC sequence header.
std::expected<std::vector<uint8_t>, Error> MakeAudioDataSeqHeaderWithAsc(std::span<const uint8_t> asc);
std::expected<std::vector<uint8_t>, Error> MakeAudioDataSeqHeaderWithAdtsHeader(std::span<const uint8_t> adts);

using ObjectType = int;
inline constexpr ObjectType kObjectTypeAacLc = 2;

struct ADTSPacket {
  ObjectType Type = kObjectTypeAacLc;
  int SampleRate = 0;
  int ChannelCount = 0;
  std::span<const uint8_t> AU;
};
using ADTSPackets = std::vector<ADTSPacket>;

// One ADTS stream from the access units; fails whole on the first bad packet.
std::expected<std::vector<uint8_t>, Error> Marshal(const ADTSPackets& pkts);

}  // namespace aac
