/*
 * Turns RTP header bytes into an RtpHeader and back, and edits the header extension list in
 * memory. ParseRtpHeader walks the packet once, from the fixed part through the CSRCs and the
 * extension to the payload offset, and checks the length before it reads each part. Extension
 * payloads stay views, so the packet or the caller's buffer must outlive the header that refers to
 * it. PackTo writes the fixed part alone, whereas MarshalSize also counts the CSRC list and the
 * extension.
 */
#include "vidadedav/pkg/rtprtcp/rtp_header.h"

#include <fmt/format.h>

#include "vidadedav/utils/bele/bele.h"

namespace rtprtcp {

// The extern declaration in the header gives this const external linkage; without it the object
// would be local to this translation unit.
const Error ErrRtpRtcpShortBuff = Error::New("vaz.rtprtcp: buffer too short");

namespace {

std::unexpected<Error> shortBuf() { return std::unexpected(ErrRtpRtcpShortBuff); }

Error idSizeError(const char* base, size_t actual) {
  return Error::New(fmt::format("{} actual({})", base, actual));
}

}  // namespace

// Succeeds only if at least one byte follows the header, so a packet without payload is reported
// as too short. The version is stored but not checked.
std::expected<RtpHeader, Error> ParseRtpHeader(std::span<const uint8_t> b) {
  if (b.size() < kRtpFixedHeaderLength) return shortBuf();
  RtpHeader h;
  h.Version = b[0] >> 6;
  h.Padding = (b[0] >> 5) & 1;
  h.ExtensionFlag = (b[0] >> 4) & 1;
  h.CsrcCount = b[0] & 0x0F;
  h.Mark = b[1] >> 7;
  h.PacketType = b[1] & 0x7F;
  h.Seq = bele::BeUint16(&b[2]);
  h.Timestamp = bele::BeUint32(&b[4]);
  h.Ssrc = bele::BeUint32(&b[8]);

  size_t pos = kRtpFixedHeaderLength;
  h.Csrc.reserve(h.CsrcCount);
  for (int i = 0; i < h.CsrcCount; ++i) {
    if (b.size() < pos + 4) return shortBuf();
    h.Csrc.push_back(bele::BeUint32(&b[pos]));
    pos += 4;
  }

  if (h.ExtensionFlag == 1) {
    if (b.size() < pos + 4) return shortBuf();
    h.ExtensionProfile = bele::BeUint16(&b[pos]);
    // The length counts 32-bit words after the 4-byte block header. With no CSRCs and a value of
    // 2, the block ends at 12 + 4 + 8 = 24.
    const size_t blockLen = size_t{bele::BeUint16(&b[pos + 2])} * 4;
    const size_t blockEnd = pos + 4 + blockLen;
    if (b.size() < blockEnd) return shortBuf();
    if (h.ExtensionProfile == kExtensionProfileOneByte || h.ExtensionProfile == kExtensionProfileTwoByte) {
      size_t cur = pos + 4;
      size_t payloadStart = blockEnd;
      while (cur < blockEnd) {
        // A zero byte between elements is padding and has no length to skip.
        if (b[cur] == 0x00) {
          ++cur;
          continue;
        }
        uint8_t id;
        size_t len;
        if (h.ExtensionProfile == kExtensionProfileOneByte) {
          id = b[cur] >> 4;
          // The low four bits hold the length minus one: 0x11 is id 1 with 2 bytes, so a one-byte
          // element is never empty.
          len = size_t(b[cur] & 0x0F) + 1;
          ++cur;
          // Id 15 ends the list early. payloadStart still holds the block end, so the remaining
          // bytes of the block are skipped.
          if (id == 15) break;
        } else {
          id = b[cur];
          ++cur;
          if (cur >= b.size()) return shortBuf();
          len = b[cur];
          ++cur;
        }
        if (cur + len >= b.size()) return shortBuf();
        h.Extensions.push_back({id, b.subspan(cur, len)});
        cur += len;
        if (cur > blockEnd) payloadStart = cur;
      }
      pos = payloadStart;
    } else {
      // For other profiles the block has no known element layout, so it is kept whole under id 0,
      // the id SetExtension accepts for such profiles.
      h.Extensions.push_back({0, b.subspan(pos + 4, blockLen)});
      pos = blockEnd;
    }
  }

  if (pos >= b.size()) return shortBuf();
  h.payloadOffset = static_cast<uint32_t>(pos);
  // The last byte of the packet is the padding count; the check above guarantees that b is not
  // empty.
  if (h.Padding == 1) h.paddingLength = b.back();
  return h;
}

// Fields are shifted without masking, so each must fit its bit width: a PacketType of 128 or more
// would set the marker bit. Version 2 alone gives 0x80, and Mark 1 with type 96 gives 0xE0.
void RtpHeader::PackTo(std::span<uint8_t> out) const {
  out[0] = static_cast<uint8_t>(Version << 6 | Padding << 5 | ExtensionFlag << 4 | CsrcCount);
  out[1] = static_cast<uint8_t>(Mark << 7 | PacketType);
  bele::BePutUint16(&out[2], Seq);
  bele::BePutUint32(&out[4], Timestamp);
  bele::BePutUint32(&out[8], Ssrc);
}

int RtpHeader::MarshalSize() const {
  int size = 12 + 4 * static_cast<int>(Csrc.size());
  if (ExtensionFlag) {
    int ext = 4;
    if (ExtensionProfile == kExtensionProfileOneByte) {
      for (const auto& e : Extensions) ext += 1 + static_cast<int>(e.payload.size());
    } else if (ExtensionProfile == kExtensionProfileTwoByte) {
      for (const auto& e : Extensions) ext += 2 + static_cast<int>(e.payload.size());
    } else if (!Extensions.empty()) {
      ext += static_cast<int>(Extensions[0].payload.size());
    }
    // Rounds up to whole 32-bit words. One two-byte element of 20 bytes needs 4 + 2 + 20 = 26,
    // which becomes 28.
    size += (ext + 3) / 4 * 4;
  }
  return size;
}

// An empty Error means success. Once the extension is enabled, its profile stays fixed and decides
// which ids and sizes are accepted; a rejected call changes nothing.
Error RtpHeader::SetExtension(uint8_t id, std::span<const uint8_t> payload) {
  if (ExtensionFlag == 1) {
    if (ExtensionProfile == kExtensionProfileOneByte) {
      if (id < 1 || id > 14)
        return idSizeError("header extension id must be between 1 and 14 for RFC 5285 one byte extensions", id);
      if (payload.size() > 16)
        return idSizeError("header extension payload must be 16bytes or less for RFC 5285 one byte extensions",
                           payload.size());
    } else if (ExtensionProfile == kExtensionProfileTwoByte) {
      if (id < 1)
        return idSizeError("header extension id must be between 1 and 255 for RFC 5285 two byte extensions", id);
      if (payload.size() > 255)
        return idSizeError("header extension payload must be 255bytes or less for RFC 5285 two byte extensions",
                           payload.size());
    } else if (id != 0) {
      return idSizeError("header extension id must be 0 for non-RFC 5285 extensions", id);
    }
    // Replacing in place keeps the element order and avoids a second entry with the same id.
    for (auto& e : Extensions) {
      if (e.id == id) {
        e.payload = payload;
        return {};
      }
    }
    Extensions.push_back({id, payload});
    return {};
  }
  // The first extension picks the profile by payload size: up to 16 bytes one-byte, up to 255
  // two-byte. A longer payload leaves ExtensionProfile as it was.
  ExtensionFlag = 1;
  if (payload.size() <= 16) {
    ExtensionProfile = kExtensionProfileOneByte;
  } else if (payload.size() < 256) {
    ExtensionProfile = kExtensionProfileTwoByte;
  }
  Extensions.push_back({id, payload});
  return {};
}

// Returns the first match when a parsed packet repeats an id. An empty result can mean a missing
// id or an element of zero length.
std::span<const uint8_t> RtpHeader::GetExtension(uint8_t id) const {
  if (ExtensionFlag == 0) return {};
  for (const auto& e : Extensions)
    if (e.id == id) return e.payload;
  return {};
}

std::vector<uint8_t> RtpHeader::GetExtensionIDs() const {
  std::vector<uint8_t> ids;
  if (ExtensionFlag == 0) return ids;
  for (const auto& e : Extensions) ids.push_back(e.id);
  return ids;
}

// Removes the first element with this id. ExtensionFlag stays 1 even when the list becomes empty,
// so MarshalSize still counts the 4-byte block header.
Error RtpHeader::DelExtension(uint8_t id) {
  static const Error errNotEnabled = Error::New("h.Extension not enabled");
  static const Error errNotFound = Error::New("extension not found");
  if (ExtensionFlag == 0) return errNotEnabled;
  for (auto it = Extensions.begin(); it != Extensions.end(); ++it) {
    if (it->id == id) {
      // erase invalidates the iterator, so the loop must not go on after it.
      Extensions.erase(it);
      return {};
    }
  }
  return errNotFound;
}

std::string RtpHeader::String() const {
  std::string csrc = "[";
  for (size_t i = 0; i < Csrc.size(); ++i) csrc += (i ? " " : "") + std::to_string(Csrc[i]);
  csrc += "]";
  std::string ext = "[";
  for (size_t i = 0; i < Extensions.size(); ++i) {
    ext += fmt::format("{}{{id:{} payload:[", i ? " " : "", Extensions[i].id);
    for (size_t j = 0; j < Extensions[i].payload.size(); ++j)
      ext += (j ? " " : "") + std::to_string(Extensions[i].payload[j]);
    ext += "]}";
  }
  ext += "]";
  return fmt::format(
      "{{Version:{} Padding:{} ExtensionFlag:{} CsrcCount:{} Mark:{} PacketType:{} Seq:{} Timestamp:{} Ssrc:{} "
      "Csrc:{} ExtensionProfile:{} Extensions:{} payloadOffset:{} paddingLength:{}}}",
      Version, Padding, ExtensionFlag, CsrcCount, Mark, PacketType, Seq, Timestamp, Ssrc, csrc, ExtensionProfile,
      ext, payloadOffset, paddingLength);
}

}  // namespace rtprtcp
