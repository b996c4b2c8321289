/*
 * Cuts encoded frames into RTP payloads and wraps them in numbered packets. RtpPacker::Pack hands
 * the frame to its payload packer, then gives the resulting payloads one shared timestamp,
 * consecutive sequence numbers and a marker on the last. The payload packers differ in how they
 * treat a large frame: H.264, H.265 and AV1 split it, while the audio ones keep one frame per
 * packet. They report unusable input as an empty list, and RtpPacker then leaves its sequence
 * number untouched. That number is state kept across calls, so the order of Pack calls is the
 * order of packets in the stream.
 */
#include "vidadedav/pkg/rtprtcp/rtp_packer.h"

#include <cmath>
#include <cstring>

#include "vidadedav/pkg/av1/obu_bitstream.h"
#include "vidadedav/pkg/av1/sequence_header.h"
#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace rtprtcp {

RtpPacker::RtpPacker(std::unique_ptr<IRtpPackerPayload> payloadPacker, int clockRate, uint32_t ssrc,
                     std::initializer_list<ModRtpPackerOption> modOptions)
    : payloadPacker_(std::move(payloadPacker)), clockRate_(clockRate), ssrc_(ssrc) {
  // The random start is set before the options run, so that an option can override it; seq_ is
  // copied afterwards to pick up the final value.
  option_.FirstSeq = static_cast<uint16_t>(Rand32() % 65536);
  for (const auto& m : modOptions) m(option_);
  seq_ = option_.FirstSeq;
}

std::unique_ptr<RtpPacker> NewRtpPacker(std::unique_ptr<IRtpPackerPayload> payloadPacker, int clockRate,
                                        uint32_t ssrc, std::initializer_list<ModRtpPackerOption> modOptions) {
  return std::make_unique<RtpPacker>(std::move(payloadPacker), clockRate, ssrc, modOptions);
}

std::vector<RtpPacket> RtpPacker::Pack(const base::AvPacket& pkt) {
  std::vector<RtpPacket> out;
  Payloads payloads = payloadPacker_->Pack(pkt.Payload.span(), option_.MaxPayloadSize);
  if (payloads.empty()) return out;
  // Milliseconds become clock ticks with the fraction cut off: 20 ms at 8000 Hz is 160. The fmod
  // below keeps the value in int64 range, as converting a larger double would be undefined.
  const double ticks = std::trunc(double(pkt.Timestamp) * double(clockRate_) / 1000.0);
  // Kept modulo 2^32, also for negative inputs.
  const uint32_t ts = std::isfinite(ticks) ? static_cast<uint32_t>(static_cast<uint64_t>(
                                                 static_cast<int64_t>(std::fmod(ticks, 4294967296.0))))
                                           : 0;
  out.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    RtpHeader h;
    h.Version = 2;
    // The marker flags the last packet of the frame.
    h.Mark = i + 1 == payloads.size() ? 1 : 0;
    h.PacketType = static_cast<uint8_t>(pkt.PayloadType & 0x7F);
    // The 16-bit counter wraps from 65535 to 0 by itself.
    h.Seq = seq_++;
    h.Timestamp = ts;
    h.Ssrc = ssrc_;
    h.payloadOffset = kRtpFixedHeaderLength;
    out.push_back(MakeRtpPacket(payloads[i], h));
  }
  return out;
}

// ---- H.264 / H.265 ----

std::unique_ptr<RtpPackerPayloadAvcHevc> NewRtpPackerPayloadAvc(
    std::initializer_list<ModRtpPackerPayloadAvcHevcOption> modOptions) {
  RtpPackerPayloadAvcHevcOption o;
  for (const auto& m : modOptions) m(o);
  return std::make_unique<RtpPackerPayloadAvcHevc>(base::AvPacketPtAvc, o);
}

std::unique_ptr<RtpPackerPayloadAvcHevc> NewRtpPackerPayloadHevc(
    std::initializer_list<ModRtpPackerPayloadAvcHevcOption> modOptions) {
  RtpPackerPayloadAvcHevcOption o;
  for (const auto& m : modOptions) m(o);
  return std::make_unique<RtpPackerPayloadAvcHevc>(base::AvPacketPtHevc, o);
}

Payloads RtpPackerPayloadAvcHevc::Pack(std::span<const uint8_t> in, int maxSize) {
  Payloads out;
  if (in.empty() || maxSize <= 0) return out;
  // In this mode the input is one bare NAL unit, sent as it is; delimiters are dropped only in the
  // two split modes.
  if (option_.Typ != AvcHevcTypeAvcc && option_.Typ != AvcHevcTypeAnnexb) {
    packNalTo(in, maxSize, out);
    return out;
  }
  auto [nals, err] = option_.Typ == AvcHevcTypeAvcc ? avc::SplitNaluAvcc(in) : avc::SplitNaluAnnexb(in);
  // A failed split sends nothing, not even units found before the error.
  if (err) return out;
  const bool hevc = payloadType_ == base::AvPacketPtHevc;
  for (const auto& nal : nals) {
    if (nal.empty()) continue;
    // The H.265 type sits in bits 1 to 6 of the first byte, the H.264 type in the low five bits.
    const uint8_t t = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    if (t == (hevc ? 35 : 9)) continue;  // access unit delimiter
    packNalTo(nal, maxSize, out);
  }
  return out;
}

Payloads RtpPackerPayloadAvcHevc::PackNal(std::span<const uint8_t> nal, int maxSize) const {
  Payloads out;
  if (nal.empty() || maxSize <= 0) return out;
  packNalTo(nal, maxSize, out);
  return out;
}

// Appends to out, so units of one frame follow each other in order. A unit of exactly maxSize
// bytes still goes out whole; a larger one is cut into fragments.
void RtpPackerPayloadAvcHevc::packNalTo(std::span<const uint8_t> nal, int maxSize, Payloads& out) const {
  const size_t m = static_cast<size_t>(maxSize);
  if (nal.size() <= m) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  const bool hevc = payloadType_ == base::AvPacketPtHevc;
  const size_t headerSize = hevc ? 3 : 2;
  // A unit shorter than its own NAL header, or a size with no room for data, cannot be
  // fragmented.
  if (m <= headerSize || nal.size() < headerSize) return;
  uint8_t head[3];
  if (hevc) {
    head[0] = 0x62;  // type 49, layer 0
    head[1] = 0x01;  // temporal id 1
    head[2] = (nal[0] >> 1) & 0x3F;
  } else {
    // Keeps the two importance bits and replaces the type with 28 (FU-A). For 0x65 this gives
    // 0x7C, and the original type 5 moves to the second byte.
    head[0] = (nal[0] & 0x60) | 28;
    head[1] = nal[0] & 0x1F;
  }
  // The unit's own header is left out, because the fragment header already carries its type.
  std::span<const uint8_t> data = nal.subspan(hevc ? 2 : 1);
  const size_t chunk = m - headerSize;
  bool first = true;
  // The unit is larger than m, so this runs at least twice and no fragment has both the start and
  // the end bit. For 1281 H.264 bytes at m = 1280, 1280 data bytes split into 1278 and 2.
  while (!data.empty()) {
    const size_t n = std::min(chunk, data.size());
    std::vector<uint8_t> p(headerSize + n);
    std::memcpy(p.data(), head, headerSize);
    uint8_t& fu = p[headerSize - 1];
    if (first) fu |= 0x80;
    if (n == data.size()) fu |= 0x40;
    std::memcpy(p.data() + headerSize, data.data(), n);
    out.push_back(std::move(p));
    data = data.subspan(n);
    first = false;
  }
}

// ---- audio ----

namespace {

// Only logs: the audio packers still send the oversized frame in one packet.
void warnOversized(size_t len, int maxSize) {
  if (len > static_cast<size_t>(maxSize))
    Log().Warnf("frame size bigger than rtp payload size while packing. len(in)={}, maxSize={}", len, maxSize);
}

}  // namespace

Payloads RtpPackerPayloadAac::Pack(std::span<const uint8_t> in, int maxSize) {
  Payloads out;
  if (in.empty() || maxSize <= 0) return out;
  warnOversized(in.size(), maxSize);
  // The AU header holds a 13-bit size: a larger unit cannot be described and is not sent.
  if (in.size() > 0x1FFF) return out;
  std::vector<uint8_t> p(in.size() + 4);
  p[0] = 0x00;
  // The first two bytes give the length of the AU headers in bits: 0x0010 is one 16-bit header.
  p[1] = 0x10;
  // The size fills the upper 13 bits and the lower 3 stay zero. For 300 bytes this yields 0x09
  // 0x60.
  p[2] = static_cast<uint8_t>(in.size() >> 5);
  p[3] = static_cast<uint8_t>((in.size() << 3) & 0xFF);
  std::memcpy(p.data() + 4, in.data(), in.size());
  out.push_back(std::move(p));
  return out;
}

Payloads RtpPackerPayloadPcm::Pack(std::span<const uint8_t> in, int maxSize) {
  Payloads out;
  if (in.empty() || maxSize <= 0) return out;
  warnOversized(in.size(), maxSize);
  out.emplace_back(in.begin(), in.end());
  return out;
}

Payloads RtpPackerPayloadOpus::Pack(std::span<const uint8_t> in, int maxSize) {
  return RtpPackerPayloadPcm().Pack(in, maxSize);
}

// ---- AV1 ----

namespace {

// Writes seven bits per byte, lowest group first, with the top bit set while more follow. 3000
// becomes 0xB8 0x17, and zero still takes one byte.
void appendLeb128(std::vector<uint8_t>& out, size_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

}  // namespace

// Packs OBUs back to back into payloads of up to maxSize bytes, each opened by a one-byte
// aggregation header. An OBU that does not fit is continued in the next payload.
Payloads RtpPackerPayloadAv1::Pack(std::span<const uint8_t> in, int maxSize) {
  Payloads out;
  // With 3 bytes or fewer no payload ever has room for an element.
  if (maxSize <= 3) return out;
  auto obus = av1::BitstreamUnmarshal(in, true);
  if (!obus) {
    Log().Errorf("av1.BitstreamUnmarshal error: {}", obus.error().Text());
    return out;
  }
  if (obus->empty()) return out;
  const bool key = av1::IsKeyFrame(*obus);
  const size_t m = static_cast<size_t>(maxSize);
  out.emplace_back();
  out.back().reserve(m);
  out.back().push_back(0x00);
  for (const auto& obu : *obus) {
    std::span<const uint8_t> rest(obu);
    for (;;) {
      auto& cur = out.back();
      const size_t room = m - cur.size();
      // Two bytes are set aside for the length prefix, enough for sizes up to 16383.
      if (room >= rest.size() + 2) {
        appendLeb128(cur, rest.size());
        cur.insert(cur.end(), rest.begin(), rest.end());
        break;
      }
      if (room > 2) {
        const size_t frag = room - 2;
        appendLeb128(cur, frag);
        cur.insert(cur.end(), rest.begin(), rest.begin() + frag);
        rest = rest.subspan(frag);
        // Bit 0x40 says the last element continues in the next payload, whose 0x80 marks the
        // continuation. It must be set before emplace_back, which can reallocate out and leave cur
        // dangling.
        cur[0] |= 0x40;
        out.emplace_back();
        out.back().reserve(m);
        out.back().push_back(0x80);
        continue;
      }
      // Too little room for a prefix and data, so the element starts in a fresh payload without
      // the continuation bit. A fresh payload has at least 3 free bytes, so this cannot repeat for
      // the same element or happen between two fragments.
      out.emplace_back();
      out.back().reserve(m);
      out.back().push_back(0x00);
    }
  }
  // Bit 0x08 announces the start of a new coded video sequence and belongs on the first payload
  // only.
  if (key) out.front()[0] |= 0x08;
  return out;
}

}  // namespace rtprtcp
