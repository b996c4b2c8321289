#include "vidadedav/pkg/rtprtcp/rtcp.h"

#include <algorithm>

#include "vidadedav/utils/bele/bele.h"

namespace rtprtcp {

std::expected<RtcpHeader, Error> ParseRtcpHeader(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::unexpected(ErrRtpRtcpShortBuff);
  RtcpHeader h;
  h.Version = b[0] >> 6;
  h.Padding = (b[0] >> 5) & 1;
  h.CountOrFormat = b[0] & 0x1F;
  h.PacketType = b[1];
  h.Length = bele::BeUint16(&b[2]);
  if (b.size() < (size_t{h.Length} + 1) * 4) return std::unexpected(ErrRtpRtcpShortBuff);
  return h;
}

std::expected<Sr, Error> ParseSr(std::span<const uint8_t> b) {
  if (b.size() < 28) return std::unexpected(ErrRtpRtcpShortBuff);
  Sr s;
  s.SenderSsrc = bele::BeUint32(&b[4]);
  s.Msw = bele::BeUint32(&b[8]);
  s.Lsw = bele::BeUint32(&b[12]);
  s.Timestamp = bele::BeUint32(&b[16]);
  s.PktCnt = bele::BeUint32(&b[20]);
  s.OctetCnt = bele::BeUint32(&b[24]);
  return s;
}

std::vector<uint8_t> Rr::Pack() const {
  std::vector<uint8_t> b(32);
  b[0] = 0x81;
  b[1] = kRtcpPacketTypeRr;
  bele::BePutUint16(&b[2], 7);
  bele::BePutUint32(&b[4], SenderSsrc);
  bele::BePutUint32(&b[8], MediaSsrc);
  b[12] = Fraction;
  bele::BePutUint24(&b[13], Lost & 0xFFFFFF);
  bele::BePutUint32(&b[16], ExtendedSeq);
  bele::BePutUint32(&b[20], Jitter);
  bele::BePutUint32(&b[24], Lsr);
  bele::BePutUint32(&b[28], Dlsr);
  return b;
}

void RrProducer::FeedRtpPacket(uint16_t seq) {
  ++received_;
  if (baseSeq_ == -1) baseSeq_ = seq;
  if (maxSeq_ == -1) {
    maxSeq_ = seq;
  } else if (SeqAfter(seq, static_cast<uint16_t>(maxSeq_))) {
    if (seq < maxSeq_) ++cycles_;
    maxSeq_ = seq;
  }
  extendedSeq_ = (cycles_ << 16) | static_cast<uint32_t>(maxSeq_);
}

std::optional<std::vector<uint8_t>> RrProducer::Produce(uint32_t lastSr) {
  if (baseSeq_ == -1) return std::nullopt;
  const uint32_t expected = extendedSeq_ - static_cast<uint32_t>(baseSeq_) + 1;
  const uint32_t lost = received_ <= expected ? expected - received_ : 0;
  const uint32_t expectedInterval = expected - expectedPrior_;
  expectedPrior_ = expected;
  const uint32_t receivedInterval = received_ - receivedPrior_;
  receivedPrior_ = received_;
  const int32_t lostInterval = static_cast<int32_t>(expectedInterval - receivedInterval);
  uint8_t fraction = 0;
  if (expectedInterval != 0 && lostInterval > 0)
    // Everything lost in the interval is 255, not 256 wrapped to 0.
    fraction = static_cast<uint8_t>(std::min<uint64_t>(255, (uint64_t(lostInterval) << 8) / expectedInterval));
  Rr rr;
  rr.SenderSsrc = senderSsrc_;
  rr.MediaSsrc = mediaSsrc_;
  rr.Fraction = fraction;
  rr.Lost = lost;
  rr.Cycles = static_cast<uint16_t>(cycles_);
  rr.ExtendedSeq = extendedSeq_;
  rr.Jitter = jitter_ / 16;
  rr.Lsr = lastSr;
  rr.Dlsr = 0;
  return rr.Pack();
}

}  // namespace rtprtcp
