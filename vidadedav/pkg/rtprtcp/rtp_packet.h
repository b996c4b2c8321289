// One RTP packet: its parsed header beside the whole packet's bytes (shared, never changed).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/pkg/rtprtcp/rtp_header.h"

namespace vorniklog {
class Logger;
}

namespace rtprtcp {

// Where a packet sits in a NAL unit; set by the H.264/H.265 unpacker.
inline constexpr uint8_t PositionNone = 0;
inline constexpr uint8_t PositionSingle = 1;
inline constexpr uint8_t PositionFuStart = 2;
inline constexpr uint8_t PositionFuMiddle = 3;
inline constexpr uint8_t PositionFuEnd = 4;
inline constexpr uint8_t PositionStapA = 5;
inline constexpr uint8_t PositionAp = 6;

struct RtpPacket {
  RtpHeader Header;
  base::SharedBytes Raw;
  uint8_t positionType = PositionNone;

  // The payload without padding, a view into Raw.
  base::SharedBytes Body();
  std::span<const uint8_t> BodySpan() const;
  std::string DebugString() const;
};

// The package logger ("rtprtcp").
vorniklog::Logger& Log();

// Parses b and keeps a private copy of it as the packet's Raw (the header's extension views
// point into that copy).
std::expected<RtpPacket, Error> ParseRtpPacket(std::span<const uint8_t> b);
// Wraps an already shared buffer without copying it.
std::expected<RtpPacket, Error> ParseRtpPacketShared(base::SharedBytes raw);

// The 12-byte fixed header of `header` followed by a copy of `payload`.
RtpPacket MakeRtpPacket(std::span<const uint8_t> payload, const RtpHeader& header);

// Whether the packet begins or carries an H.264 (IDR, SPS, PPS) or H.265 (IRAP, VPS, SPS, PPS)
// key unit: where a newly joined player may start.
bool IsAvcBoundary(const RtpPacket& pkt);
bool IsHevcBoundary(const RtpPacket& pkt);

// A pseudo-random 32-bit value (first sequence numbers, SSRCs), seeded once from the clock.
uint32_t Rand32();

}  // namespace rtprtcp
