// Test helper: writes a program stream from elementary-stream frames with the element
// encoders, the way a GB28181 camera does (pack header per frame, system header and map before
// key frames, a frame cut into PES packets with the PTS on the first).
#pragma once

#include <cstdint>
#include <vector>

#include "vidadedav/pkg/mpegps/ps_packet.h"

namespace mpegps::testing {

struct EsFrame {
  uint8_t sid = 0xE0;
  uint64_t pts = 0, dts = 0;  // 90 kHz
  std::vector<uint8_t> data;
  bool key = false;
};

struct PsWriterOptions {
  bool withMap = true;
  uint8_t videoType = 0x1B;
  uint8_t audioType = 0x90;
  size_t maxPesPayload = 1400;
  bool ptsOnEveryPes = false;  // some cameras repeat the PTS on continuation packets
};

inline void AppendPes(BitStreamWriter& w, uint8_t sid, bool timed, uint64_t pts, uint64_t dts,
                      std::span<const uint8_t> payload) {
  PesPacket p;
  p.StreamId = sid;
  p.PtsDtsFlags = !timed ? 0 : (pts == dts ? 2 : 3);
  p.Pts = pts;
  p.Dts = dts;
  p.PesHeaderDataLength = p.PtsDtsFlags == 0 ? 0 : p.PtsDtsFlags == 2 ? 5 : 10;
  p.PesPacketLength = static_cast<uint16_t>(3 + p.PesHeaderDataLength + payload.size());
  p.PesPayload = payload;
  p.Encode(w);
}

inline std::vector<uint8_t> WritePs(const std::vector<EsFrame>& frames, const PsWriterOptions& o = {}) {
  BitStreamWriter w;
  for (const auto& f : frames) {
    PsPackHeader h;
    h.SystemClockReferenceBase = f.dts > 3600 ? f.dts - 3600 : 0;
    h.ProgramMuxRate = 6106;
    h.PackStuffingLength = 2;
    h.Encode(w);
    if (f.key) {
      SystemHeader s;
      s.RateBound = 6106;
      s.AudioBound = 1;
      s.VideoBound = 1;
      s.Streams = {{0xE0, 1, 1024}, {0xC0, 0, 32}};
      s.Encode(w);
      if (o.withMap) {
        ProgramStreamMap m;
        m.CurrentNextIndicator = 1;
        m.StreamMap = {{o.videoType, 0xE0, 0}, {o.audioType, 0xC0, 0}};
        m.Encode(w);
      }
    }
    std::span<const uint8_t> rest(f.data);
    bool first = true;
    do {
      size_t n = std::min(rest.size(), o.maxPesPayload);
      AppendPes(w, f.sid, first || o.ptsOnEveryPes, f.pts, f.dts, rest.first(n));
      rest = rest.subspan(n);
      first = false;
    } while (!rest.empty());
  }
  auto b = w.Bits();
  return {b.begin(), b.end()};
}

}  // namespace mpegps::testing
