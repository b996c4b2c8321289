// Test helper: a camera-like program-stream file made from ffmpeg's H.264 (test pattern, key
// frame every second, no B-frames), cut at its access-unit delimiters, one pack a frame.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vidadedav/pkg/mpegps/testing/ps_writer.h"

namespace mpegps::testing {

inline std::filesystem::path MakeCameraPs(const std::filesystem::path& dir, int seconds) {
  const std::string h264 = (dir / "v.h264").string();
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t " + std::to_string(seconds) +
                          " -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -x264-params aud=1 -f h264 " + h264;
  // pclose waits for ffmpeg to exit, so the file is fully written before it is read.
  if (FILE* p = popen(cmd.c_str(), "r")) pclose(p);
  std::ifstream in(h264, std::ios::binary);
  const std::vector<uint8_t> v{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<size_t> aud;
  // NAL type 9 is the access-unit delimiter. If a zero precedes the start code, the cut moves back
  // one byte to keep a 4-byte start code whole.
  for (size_t i = 0; i + 4 <= v.size(); ++i)
    if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && (v[i + 3] & 0x1F) == 9) aud.push_back(i > 0 && v[i - 1] == 0 ? i - 1 : i);
  std::vector<EsFrame> frames;
  for (size_t k = 0; k < aud.size(); ++k) {
    // Each unit runs up to the next delimiter, the last one to the end of the file.
    std::vector<uint8_t> au(v.begin() + aud[k], k + 1 < aud.size() ? v.begin() + aud[k + 1] : v.end());
    bool key = false;
    // NAL type 5 is an IDR slice; key makes WritePs add the system header and map.
    for (size_t i = 0; i + 4 <= au.size() && !key; ++i) key = au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5;
    // 3600 ticks of 90 kHz are one frame at 25 per second. Without B-frames decoding order is
    // display order, so this serves as DTS too.
    const uint64_t pts = 90000 + 3600 * k;
    frames.push_back({0xE0, pts, pts, std::move(au), key});
  }
  const auto ps = WritePs(frames);
  const auto out = dir / "cam.ps";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(ps.data()), static_cast<std::streamsize>(ps.size()));
  return out;
}

}  // namespace mpegps::testing
