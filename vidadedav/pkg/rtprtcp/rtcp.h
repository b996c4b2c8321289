// RTCP sender reports as received, and the receiver report answered for each of them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vidadedav/pkg/rtprtcp/rtp_header.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace rtprtcp {

inline constexpr uint8_t kRtcpPacketTypeSr = 200;
inline constexpr uint8_t kRtcpPacketTypeRr = 201;

struct RtcpHeader {
  uint8_t Version = 0;
  uint8_t Padding = 0;
  uint8_t CountOrFormat = 0;
  uint8_t PacketType = 0;
  uint16_t Length = 0;  // in 32-bit words minus one
};
// The 4-byte common header; the packet must hold (Length + 1) * 4 bytes.
std::expected<RtcpHeader, Error> ParseRtcpHeader(std::span<const uint8_t> b);

struct Sr {
  uint32_t SenderSsrc = 0;
  uint32_t Msw = 0;
  uint32_t Lsw = 0;
  uint32_t Timestamp = 0;
  uint32_t PktCnt = 0;
  uint32_t OctetCnt = 0;

  uint32_t GetMiddleNtp() const { return (Msw << 16) | (Lsw >> 16); }
};
// A sender report (packet type 200) of at least 28 bytes.
std::expected<Sr, Error> ParseSr(std::span<const uint8_t> b);

struct Rr {
  uint32_t SenderSsrc = 0;
  uint32_t MediaSsrc = 0;
  uint8_t Fraction = 0;
  uint32_t Lost = 0;
  uint16_t Cycles = 0;
  uint32_t ExtendedSeq = 0;
  uint32_t Jitter = 0;
  uint32_t Lsr = 0;
  uint32_t Dlsr = 0;

  std::vector<uint8_t> Pack() const;  // 32 bytes
};

// Reception statistics of one track (RFC 3550 section 6.4, appendix A.3).
class RrProducer {
 public:
  explicit RrProducer(int clockRate, uint32_t senderSsrc = 0, uint32_t mediaSsrc = 0)
      : senderSsrc_(senderSsrc), mediaSsrc_(mediaSsrc), clockRate_(clockRate) {}

  void FeedRtpPacket(uint16_t seq);
  // Nothing before the first packet.
  std::optional<std::vector<uint8_t>> Produce(uint32_t lastSr);
  void WithLog(vorniklog::Logger log) { log_ = std::move(log); }
  void SetSsrc(uint32_t senderSsrc, uint32_t mediaSsrc) {
    senderSsrc_ = senderSsrc;
    mediaSsrc_ = mediaSsrc;
  }

 private:
  uint32_t senderSsrc_;
  uint32_t mediaSsrc_;
  int clockRate_;
  int32_t maxSeq_ = -1;
  int32_t baseSeq_ = -1;
  uint32_t cycles_ = 0;
  uint32_t received_ = 0;
  uint32_t extendedSeq_ = 0;
  int64_t transit_ = -1;
  uint32_t jitter_ = 0;
  uint32_t expectedPrior_ = 0;
  uint32_t receivedPrior_ = 0;
  std::optional<vorniklog::Logger> log_;
};

}  // namespace rtprtcp
