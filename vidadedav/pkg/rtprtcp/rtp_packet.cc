#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

#include <chrono>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace rtprtcp {

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("rtprtcp");
  return l;
}

uint32_t Rand32() {
  static std::mutex mu;
  static std::mt19937 gen(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                                std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lk(mu);
  return gen();
}

std::span<const uint8_t> RtpPacket::BodySpan() const {
  uint32_t off = Header.payloadOffset == 0 ? kRtpFixedHeaderLength : Header.payloadOffset;
  const size_t n = Raw.size();
  if (size_t(off) + size_t(Header.paddingLength) >= n) return {};
  if (Header.Padding != 1) return Raw.span().subspan(off);
  return Raw.span().subspan(off, n - Header.paddingLength - off);
}

base::SharedBytes RtpPacket::Body() {
  if (Header.payloadOffset == 0) {
    Log().Warnf("rtp packet without payload offset, reading from byte 12. payloadOffset={}", Header.payloadOffset);
    Header.payloadOffset = kRtpFixedHeaderLength;
  }
  auto s = BodySpan();
  if (s.empty()) return {};
  return Raw.Slice(static_cast<size_t>(s.data() - Raw.data()), s.size());
}

std::string RtpPacket::DebugString() const {
  return fmt::format("{}, raw={}", Header.String(), base::HexDumpPrefix(Raw.span(), 32));
}

std::expected<RtpPacket, Error> ParseRtpPacketShared(base::SharedBytes raw) {
  auto h = ParseRtpHeader(raw.span());
  if (!h) return std::unexpected(h.error());
  RtpPacket p;
  p.Header = std::move(*h);
  p.Raw = std::move(raw);
  return p;
}

std::expected<RtpPacket, Error> ParseRtpPacket(std::span<const uint8_t> b) {
  if (b.size() <= kRtpFixedHeaderLength) return std::unexpected(ErrRtpRtcpShortBuff);
  return ParseRtpPacketShared(base::SharedBytes::Copy(b));
}

RtpPacket MakeRtpPacket(std::span<const uint8_t> payload, const RtpHeader& header) {
  std::vector<uint8_t> raw(kRtpFixedHeaderLength + payload.size());
  header.PackTo(raw);
  if (!payload.empty()) std::memcpy(raw.data() + kRtpFixedHeaderLength, payload.data(), payload.size());
  RtpPacket p;
  p.Header = header;
  p.Raw = base::SharedBytes::Adopt(std::move(raw));
  return p;
}

namespace {

bool avcKey(uint8_t t) { return t == 5 || t == 7 || t == 8; }
bool hevcKey(uint8_t t) { return (t >= 16 && t <= 23) || t == 32 || t == 33 || t == 34; }

}  // namespace

bool IsAvcBoundary(const RtpPacket& pkt) {
  auto b = pkt.BodySpan();
  if (b.empty()) return false;
  const uint8_t t = b[0] & 0x1F;
  if (avcKey(t)) return true;
  if (t == 24) return b.size() >= 4 && avcKey(b[3] & 0x1F);
  if (t == 28) return b.size() >= 2 && (b[1] & 0x80) && avcKey(b[1] & 0x1F);
  return false;
}

bool IsHevcBoundary(const RtpPacket& pkt) {
  auto b = pkt.BodySpan();
  if (b.empty()) return false;
  const uint8_t t = (b[0] >> 1) & 0x3F;
  if (hevcKey(t)) return true;
  if (t == 49) return b.size() >= 3 && (b[2] & 0x80) && hevcKey(b[2] & 0x3F);
  return false;
}

}  // namespace rtprtcp
