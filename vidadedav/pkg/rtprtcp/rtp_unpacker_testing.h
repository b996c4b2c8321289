// Test helper: H.264 pictures cut into RTP packets the way cameras and encoders send them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace rtprtcp {

// RTP packets of one picture the way encoders send it: each unit alone, or in FU-A when
// longer than 40 bytes, and the units from stapFrom on together in one STAP-A; one
// timestamp, the marker on the last packet.
inline std::vector<RtpPacket> PicturePackets(uint16_t& seq, uint32_t ts, const std::vector<std::vector<uint8_t>>& nals,
                                             size_t stapFrom) {
  std::vector<std::vector<uint8_t>> bodies;
  for (size_t i = 0; i < nals.size() && i < stapFrom; ++i) {
    const std::vector<uint8_t>& n = nals[i];
    if (n.size() <= 40) {
      bodies.push_back(n);
      continue;
    }
    for (size_t at = 1; at < n.size(); at += 30) {
      const size_t end = std::min(n.size(), at + 30);
      std::vector<uint8_t> b = {static_cast<uint8_t>((n[0] & 0xE0) | 28), static_cast<uint8_t>(n[0] & 0x1F)};
      if (at == 1) b[1] |= 0x80;
      if (end == n.size()) b[1] |= 0x40;
      b.insert(b.end(), n.begin() + static_cast<std::ptrdiff_t>(at), n.begin() + static_cast<std::ptrdiff_t>(end));
      bodies.push_back(std::move(b));
    }
  }
  if (stapFrom < nals.size()) {
    std::vector<uint8_t> b = {24};
    for (size_t i = stapFrom; i < nals.size(); ++i) {
      b.push_back(static_cast<uint8_t>(nals[i].size() >> 8));
      b.push_back(static_cast<uint8_t>(nals[i].size()));
      b.insert(b.end(), nals[i].begin(), nals[i].end());
    }
    bodies.push_back(std::move(b));
  }
  std::vector<RtpPacket> out;
  for (size_t i = 0; i < bodies.size(); ++i) {
    RtpHeader h;
    h.Version = 2;
    h.Seq = seq++;
    h.Timestamp = ts;
    h.Mark = i + 1 == bodies.size() ? 1 : 0;
    h.payloadOffset = 12;
    out.push_back(MakeRtpPacket(bodies[i], h));
  }
  return out;
}

}  // namespace rtprtcp
