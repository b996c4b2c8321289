// The RTP fixed header with its CSRC list and RFC 8285 header extension.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace rtprtcp {

using vornikerrors::Error;

extern const Error ErrRtpRtcpShortBuff;  // "vaz.rtprtcp: buffer too short"

inline constexpr uint16_t kExtensionProfileOneByte = 0xBEDE;
inline constexpr uint16_t kExtensionProfileTwoByte = 0x1000;
inline constexpr uint32_t kRtpFixedHeaderLength = 12;

struct Extension {
  uint8_t id = 0;
  std::span<const uint8_t> payload;  // a view into the parsed packet or the caller's bytes
};

struct RtpHeader {
  uint8_t Version = 0;
  uint8_t Padding = 0;
  uint8_t ExtensionFlag = 0;
  uint8_t CsrcCount = 0;
  uint8_t Mark = 0;
  uint8_t PacketType = 0;
  uint16_t Seq = 0;
  uint32_t Timestamp = 0;
  uint32_t Ssrc = 0;
  std::vector<uint32_t> Csrc;
  uint16_t ExtensionProfile = 0;
  std::vector<Extension> Extensions;
  uint32_t payloadOffset = 0;
  int paddingLength = 0;

  // Writes the 12-byte fixed header; out must hold at least 12 bytes.
  void PackTo(std::span<uint8_t> out) const;
  int MarshalSize() const;
  Error SetExtension(uint8_t id, std::span<const uint8_t> payload);
  std::span<const uint8_t> GetExtension(uint8_t id) const;
  std::vector<uint8_t> GetExtensionIDs() const;
  Error DelExtension(uint8_t id);

  // The fields with their names, "{Version:2 Padding:0 ...}".
  std::string String() const;
};

// Parses one RTP header; extension payloads are views into b.
std::expected<RtpHeader, Error> ParseRtpHeader(std::span<const uint8_t> b);

// RTP sequence order modulo 65536: b follows a when ahead by less than 32768.
inline bool SeqAfter(uint16_t b, uint16_t a) {
  return b != a && static_cast<uint16_t>(b - a) < 32768;
}
inline bool SeqNext(uint16_t b, uint16_t a) { return static_cast<uint16_t>(b - a) == 1; }

}  // namespace rtprtcp
