// A synthetic camera stream for the ingest figures: H.264-shaped pictures (an IDR with its
// parameter sets every 25 frames) at a chosen bitrate and 25 fps, with G.711 audio, in the
// camera's program-stream form, cut into RTP packets.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/rtp/ps_rtp_packetizer.h"
#include "vidadedav/pkg/mpegps/testing/ps_writer.h"

namespace psbench {

inline std::vector<uint8_t> SyntheticPs(int seconds, double mbps) {
  const int frames = seconds * 25;
  const size_t perFrame = static_cast<size_t>(mbps * 1e6 / 8 / 25);
  std::vector<mpegps::testing::EsFrame> out;
  for (int i = 0; i < frames; ++i) {
    const bool key = i % 25 == 0;
    std::vector<uint8_t> es;
    if (key) es = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0xAC, 0xD9, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
    size_t n = key ? perFrame * 3 : perFrame * 22 / 24;
    std::vector<uint8_t> slice(n, static_cast<uint8_t>(0x11 + i % 200));
    slice[0] = key ? 0x65 : 0x41;
    slice[1] = 0x88;
    es.insert(es.end(), {0, 0, 0, 1});
    es.insert(es.end(), slice.begin(), slice.end());
    const uint64_t t = 90000 + 3600ull * i;
    out.push_back({0xC0, t, t, std::vector<uint8_t>(320, 0xD5), false});
    out.push_back({0xE0, t, t, std::move(es), key});
  }
  return mpegps::testing::WritePs(out);
}

// The packets of the stream with one packet in lossEvery lost (1%: 100; 0: none) and reordering.
inline std::vector<rtptest::PsRtpPacket> LossyPackets(int seconds, double mbps, int lossEvery = 100) {
  rtptest::PsRtpOptions o;
  o.lossEvery = lossEvery;
  o.reorderEvery = 40;
  return rtptest::PacketizePs(SyntheticPs(seconds, mbps), o);
}

}  // namespace psbench
