// Turns elementary-stream frames into a program stream the way a GB28181 camera writes it, for
// the matrix test's PS inputs (ps_rtp_sender then sends the file as RTP).
//   matrix_ps_file --video-type 0x1B|0x24 --audio-type 0x0F|0x90 < frames > out.ps
// frames: records of sid (1 byte), key (1), pts (8, 90 kHz, little endian), dts (8), length (4),
// then the frame's bytes, in sending order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vidadedav/pkg/mpegps/testing/ps_writer.h"

namespace {

template <typename T>
bool readLe(std::FILE* f, T& v) {
  uint8_t b[sizeof(T)];
  if (std::fread(b, 1, sizeof b, f) != sizeof b) return false;
  v = 0;
  for (size_t i = sizeof b; i-- > 0;) v = static_cast<T>((v << 8) | b[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mpegps::testing::PsWriterOptions o;
  o.videoType = 0x1B;
  o.audioType = 0x0F;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const auto v = static_cast<uint8_t>(std::strtoul(argv[i + 1], nullptr, 0));
    if (a == "--video-type") o.videoType = v;
    else if (a == "--audio-type") o.audioType = v;
    else {
      std::fprintf(stderr, "usage: matrix_ps_file --video-type T --audio-type T < frames > out.ps\n");
      return 2;
    }
  }
  std::vector<mpegps::testing::EsFrame> frames;
  for (;;) {
    mpegps::testing::EsFrame f;
    uint8_t key = 0;
    uint32_t len = 0;
    if (!readLe(stdin, f.sid)) break;
    if (!readLe(stdin, key) || !readLe(stdin, f.pts) || !readLe(stdin, f.dts) || !readLe(stdin, len)) return 1;
    f.key = key != 0;
    f.data.resize(len);
    if (len && std::fread(f.data.data(), 1, len, stdin) != len) return 1;
    frames.push_back(std::move(f));
  }
  const auto ps = mpegps::testing::WritePs(frames, o);
  return std::fwrite(ps.data(), 1, ps.size(), stdout) == ps.size() ? 0 : 1;
}
