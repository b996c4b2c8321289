// A synthetic 4 Mbit/s live stream as RTMP messages, shared by the output benchmarks: 25 fps
// H.264 frames of 19.5 kB (a key frame each second) and 44.1 kHz AAC at 128 kbit/s.
#pragma once

#include <cstdint>
#include <vector>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace livestream {

using Bytes = std::vector<uint8_t>;

inline base::RtmpMsg Msg(uint8_t type, uint32_t ts, Bytes payload) {
  base::RtmpMsg m;
  m.Header = {type == 8 ? 6 : 7, static_cast<uint32_t>(payload.size()), type, 1, ts};
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}

// One video frame of n bytes (AVCC, one NAL unit).
inline base::RtmpMsg Video(bool key, uint32_t ts, size_t n) {
  Bytes p = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
  uint32_t len = static_cast<uint32_t>(n);
  p.insert(p.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                     static_cast<uint8_t>(len)});
  p.push_back(key ? 0x65 : 0x41);
  p.resize(p.size() + n - 1, 0x5A);
  return Msg(9, ts, std::move(p));
}

// One second of media starting at startMs (a multiple of 1000).
inline std::vector<base::RtmpMsg> OneSecond(uint32_t startMs) {
  std::vector<base::RtmpMsg> v;
  size_t audio = 0;
  for (int i = 0; i < 25; ++i) {
    uint32_t ts = startMs + static_cast<uint32_t>(i) * 40;
    v.push_back(Video(i == 0, ts, 19500));
    for (; audio * 1024 * 1000 / 44100 <= static_cast<size_t>(i) * 40 + 39 && audio < 43; ++audio) {
      Bytes a = {0xAF, 1};
      a.resize(2 + 370, 0x21);
      v.push_back(Msg(8, startMs + static_cast<uint32_t>(audio * 1024 * 1000 / 44100), std::move(a)));
    }
  }
  return v;
}

// The AVC and AAC sequence headers that open the stream.
inline std::vector<base::RtmpMsg> Headers() {
  std::vector<base::RtmpMsg> v;
  v.push_back(Msg(9, 0, *avc::BuildSeqHeaderFromSpsPps(remux::testdata::kSps, remux::testdata::kPps)));
  v.push_back(Msg(8, 0, *aac::MakeAudioDataSeqHeaderWithAsc(remux::testdata::kAsc)));
  return v;
}

inline size_t PayloadBytes(const std::vector<base::RtmpMsg>& v) {
  size_t n = 0;
  for (const auto& m : v) n += m.Payload.size();
  return n;
}

}  // namespace livestream
