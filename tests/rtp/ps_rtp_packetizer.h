// Test helper: cuts a program stream into RTP packets the way a GB28181 camera sends it (one
// pack per unit, each unit's first packet beginning with the pack header), with switches for
// reordering, loss and duplicates, and the RFC 4571 two-byte framing for TCP.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace rtptest {

struct PsRtpOptions {
  uint8_t payloadType = 96;
  uint32_t ssrc = 0x0BADCAFE;
  uint16_t firstSeq = 0;
  size_t maxPayload = 1400;
  int reorderEvery = 0;  // swap packets i and i+1 for i = 1, 1+n, 1+2n... (the first stays first)
  int lossEvery = 0;     // drop every n-th packet (0: never)
  size_t lossWindow = 0;  // losses only among the first n packets (0: everywhere)
  int dupEvery = 0;      // send every n-th packet twice (0: never)
  // Random loss and reordering, the same for the same seed: each packet is lost with
  // probability lossRate, and with probability reorderRate sent up to 3 places later.
  double lossRate = 0;
  double reorderRate = 0;
  uint32_t seed = 1;
};

struct PsRtpPacket {
  std::vector<uint8_t> raw;
  uint32_t scr90k = 0;  // the unit's system clock reference, for pacing
  size_t unit = 0;      // index of its program-stream unit
};

// What the losses hit.
struct PsRtpLoss {
  size_t packets = 0;
  size_t videoUnits = 0;  // units with a video PES that lost at least one packet
};

// The 33-bit SCR base of an MPEG-2 pack header at p (14 bytes available); 0 for MPEG-1.
inline uint32_t PackScr(std::span<const uint8_t> p) {
  if (p.size() < 10 || (p[4] & 0xC0) != 0x40) return 0;
  uint64_t scr = (uint64_t(p[4] & 0x38) << 27) | (uint64_t(p[4] & 0x03) << 28) | (uint64_t(p[5]) << 20) |
                 (uint64_t(p[6] & 0xF8) << 12) | (uint64_t(p[6] & 0x03) << 13) | (uint64_t(p[7]) << 5) |
                 (uint64_t(p[8]) >> 3);
  return static_cast<uint32_t>(scr);
}

// The length of the program-stream element at p (a start code there), or 0 when it does not
// fit in what is left.
inline size_t PsElementLength(std::span<const uint8_t> p) {
  if (p.size() < 4) return 0;
  size_t n = 0;
  if (p[3] == 0xBA) {
    if (p.size() >= 14 && (p[4] & 0xC0) == 0x40) n = 14 + (p[13] & 0x07);  // MPEG-2
    else n = 12;                                                          // MPEG-1
  } else if (p[3] == 0xB9) {
    n = 4;
  } else if (p.size() >= 6) {
    n = 6 + ((size_t(p[4]) << 8) | p[5]);
  }
  return n <= p.size() ? n : 0;
}

inline bool IsStartCodeAt(std::span<const uint8_t> ps, size_t i, int id = -1) {
  return i + 4 <= ps.size() && ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && (id < 0 || ps[i + 3] == id);
}

// Program-stream units: the bytes from one pack header (00 00 01 BA) to the next. The walk
// steps over whole elements by their lengths, since audio payloads are not protected against
// start-code emulation and may hold 00 00 01 BA; only where the structure breaks does it
// search for the next pack header.
inline std::vector<std::span<const uint8_t>> PsUnits(std::span<const uint8_t> ps) {
  std::vector<size_t> starts;
  size_t i = 0;
  while (i + 4 <= ps.size()) {
    if (!IsStartCodeAt(ps, i)) {
      while (i + 4 <= ps.size() && !IsStartCodeAt(ps, i, 0xBA)) ++i;
      continue;
    }
    if (ps[i + 3] == 0xBA) starts.push_back(i);
    const size_t n = PsElementLength(ps.subspan(i));
    if (n == 0) break;
    i += n;
  }
  std::vector<std::span<const uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : ps.size();
    units.push_back(ps.subspan(starts[k], end - starts[k]));
  }
  return units;
}

inline bool HasVideoPes(std::span<const uint8_t> unit) {
  for (size_t i = 0; i + 4 <= unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0xF0) == 0xE0) return true;
  return false;
}

inline std::vector<PsRtpPacket> PacketizePs(std::span<const uint8_t> ps, const PsRtpOptions& o, PsRtpLoss* loss = nullptr) {
  std::vector<PsRtpPacket> clean;
  uint16_t seq = o.firstSeq;
  uint32_t lastTs = 0;
  const auto units = PsUnits(ps);
  for (size_t ui = 0; ui < units.size(); ++ui) {
    auto unit = units[ui];
    uint32_t ts = PackScr(unit);
    if (ts == 0) ts = lastTs + 3600;
    lastTs = ts;
    for (size_t off = 0; off < unit.size(); off += o.maxPayload) {
      const size_t n = std::min(o.maxPayload, unit.size() - off);
      rtprtcp::RtpHeader h;
      h.Version = 2;
      h.PacketType = o.payloadType;
      h.Seq = seq++;
      h.Timestamp = ts;
      h.Ssrc = o.ssrc;
      h.Mark = off + n == unit.size() ? 1 : 0;
      clean.push_back({rtprtcp::MakeRtpPacket(unit.subspan(off, n), h).Raw.ToVector(), ts, ui});
    }
  }
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> coin(0, 1);
  std::uniform_int_distribution<size_t> later(1, 3);
  std::set<size_t> hitUnits;
  PsRtpLoss lost;
  std::vector<PsRtpPacket> out;
  out.reserve(clean.size() * 2);
  for (size_t i = 0; i < clean.size(); ++i) {
    const bool everyLost =
        o.lossEvery > 0 && (i + 1) % static_cast<size_t>(o.lossEvery) == 0 && (o.lossWindow == 0 || i < o.lossWindow);
    // The first packet always arrives: it fixes the order.
    const bool randomLost = o.lossRate > 0 && i > 0 && coin(rng) < o.lossRate;
    if (everyLost || randomLost) {
      ++lost.packets;
      if (HasVideoPes(units[clean[i].unit])) hitUnits.insert(clean[i].unit);
      continue;
    }
    out.push_back(clean[i]);
    if (o.dupEvery > 0 && (i + 1) % static_cast<size_t>(o.dupEvery) == 0) out.push_back(clean[i]);
  }
  if (o.reorderEvery > 0)
    for (size_t i = 1; i + 1 < out.size(); i += static_cast<size_t>(o.reorderEvery)) std::swap(out[i], out[i + 1]);
  if (o.reorderRate > 0)
    for (size_t i = 1; i + 1 < out.size(); ++i)
      if (coin(rng) < o.reorderRate) {
        const size_t to = std::min(out.size() - 1, i + later(rng));
        std::rotate(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    out.begin() + static_cast<std::ptrdiff_t>(to) + 1);
        i = to;
      }
  lost.videoUnits = hitUnits.size();
  if (loss) *loss = lost;
  return out;
}

// RFC 4571: a two-byte big-endian length before each packet.
inline std::vector<uint8_t> FrameTcp(std::span<const uint8_t> raw) {
  std::vector<uint8_t> b;
  b.reserve(raw.size() + 2);
  b.push_back(static_cast<uint8_t>(raw.size() >> 8));
  b.push_back(static_cast<uint8_t>(raw.size()));
  b.insert(b.end(), raw.begin(), raw.end());
  return b;
}

}  // namespace rtptest
