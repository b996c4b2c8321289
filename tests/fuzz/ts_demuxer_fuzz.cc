// Transport-stream reader fed in pieces whose size the first input byte picks; the same input
// fed whole must give the same frames.
// fuzz-sources: vidadedav/pkg/mpegts/ts_demuxer.cc vidadedav/pkg/mpegts/crc32.cc
// fuzz-deps: vid_mpegts
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vidadedav/pkg/mpegts/ts_demuxer.h"

namespace {

struct Digest {
  size_t frames = 0;
  uint64_t sum = 0;
  bool operator==(const Digest&) const = default;
};

Digest Run(std::span<const uint8_t> in, size_t piece) {
  Digest g;
  mpegts::Demuxer d;
  d.OnFrame = [&](uint8_t type, int64_t pts, int64_t dts, std::span<const uint8_t> data) {
    if (pts < 0 || dts < 0 || pts >= (int64_t{1} << 33) || data.size() > mpegts::kMaxPesSize) std::abort();
    ++g.frames;
    g.sum = g.sum * 31 + type + static_cast<uint64_t>(pts) + data.size();
    for (uint8_t b : data) g.sum = g.sum * 131 + b;
  };
  for (size_t i = 0; i < in.size(); i += piece) d.Feed(in.subspan(i, std::min(piece, in.size() - i)));
  d.Flush();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t piece = 1 + size_t{data[0]} * 3;
  if (!(Run(in, piece) == Run(in, in.size() + 1))) std::abort();
  return 0;
}
