// RTP packers: a codec payload packer cuts one AvPacket's payload into RTP payloads, and
// RtpPacker wraps each in a header (sequence, timestamp on the codec clock, SSRC, marker).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace rtprtcp {

using Payloads = std::vector<std::vector<uint8_t>>;

class IRtpPackerPayload {
 public:
  virtual ~IRtpPackerPayload() = default;
  // An empty list means nothing to send.
  virtual Payloads Pack(std::span<const uint8_t> in, int maxSize) = 0;
};

enum RtpPackerPayloadAvcHevcType : int {
  AvcHevcTypeOneNalu = 1,
  AvcHevcTypeAvcc = 2,
  AvcHevcTypeAnnexb = 3,
};

struct RtpPackerPayloadAvcHevcOption {
  RtpPackerPayloadAvcHevcType Typ = AvcHevcTypeOneNalu;
};
using ModRtpPackerPayloadAvcHevcOption = std::function<void(RtpPackerPayloadAvcHevcOption&)>;

// H.264 (payload type 96) and H.265 (98): single NAL unit packets and fragmentation units.
class RtpPackerPayloadAvcHevc : public IRtpPackerPayload {
 public:
  RtpPackerPayloadAvcHevc(base::AvPacketPt payloadType, RtpPackerPayloadAvcHevcOption option)
      : payloadType_(payloadType), option_(option) {}
  Payloads Pack(std::span<const uint8_t> in, int maxSize) override;
  Payloads PackNal(std::span<const uint8_t> nal, int maxSize) const;

 private:
  void packNalTo(std::span<const uint8_t> nal, int maxSize, Payloads& out) const;
  base::AvPacketPt payloadType_;
  RtpPackerPayloadAvcHevcOption option_;
};

std::unique_ptr<RtpPackerPayloadAvcHevc> NewRtpPackerPayloadAvc(
    std::initializer_list<ModRtpPackerPayloadAvcHevcOption> modOptions = {});
std::unique_ptr<RtpPackerPayloadAvcHevc> NewRtpPackerPayloadHevc(
    std::initializer_list<ModRtpPackerPayloadAvcHevcOption> modOptions = {});

// AAC: one raw access unit per packet behind one RFC 3640 AU header (AAC-hbr).
class RtpPackerPayloadAac : public IRtpPackerPayload {
 public:
  Payloads Pack(std::span<const uint8_t> in, int maxSize) override;
};

// AV1: aggregation header and LEB128-sized OBU elements.
class RtpPackerPayloadAv1 : public IRtpPackerPayload {
 public:
  Payloads Pack(std::span<const uint8_t> in, int maxSize) override;
};

// G.711 and Opus: the frame as it is.
class RtpPackerPayloadPcm : public IRtpPackerPayload {
 public:
  Payloads Pack(std::span<const uint8_t> in, int maxSize) override;
};
class RtpPackerPayloadOpus : public IRtpPackerPayload {
 public:
  Payloads Pack(std::span<const uint8_t> in, int maxSize) override;
};

struct RtpPackerOption {
  int MaxPayloadSize = 1280;
  uint16_t FirstSeq = 0;
};
using ModRtpPackerOption = std::function<void(RtpPackerOption&)>;

class RtpPacker {
 public:
  RtpPacker(std::unique_ptr<IRtpPackerPayload> payloadPacker, int clockRate, uint32_t ssrc,
            std::initializer_list<ModRtpPackerOption> modOptions = {});

  // The packets of one AvPacket; PacketType is the low bits of its PayloadType.
  std::vector<RtpPacket> Pack(const base::AvPacket& pkt);

  uint16_t NextSeq() const { return seq_; }
  int ClockRate() const { return clockRate_; }
  uint32_t Ssrc() const { return ssrc_; }

 private:
  std::unique_ptr<IRtpPackerPayload> payloadPacker_;
  int clockRate_;
  uint32_t ssrc_;
  RtpPackerOption option_;
  uint16_t seq_;
};

std::unique_ptr<RtpPacker> NewRtpPacker(std::unique_ptr<IRtpPackerPayload> payloadPacker, int clockRate,
                                        uint32_t ssrc, std::initializer_list<ModRtpPackerOption> modOptions = {});

}  // namespace rtprtcp
