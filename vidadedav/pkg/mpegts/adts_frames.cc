#include "vidadedav/pkg/mpegts/ts_demuxer.h"

#include "vidadedav/pkg/aac/aac.h"

namespace mpegts {

void SplitAdtsFrames(std::span<const uint8_t> pes, int64_t pts, int64_t dts, const AdtsFrameFn& fn) {
  size_t off = 0;
  int64_t i = 0;
  while (pes.size() - off >= aac::kAdtsHeaderLength) {
    std::span<const uint8_t> rest = pes.subspan(off);
    // syncword 0xFFF
    if (rest[0] != 0xFF || (rest[1] & 0xF0) != 0xF0) return;
    aac::AdtsHeaderContext h;
    if (h.Unpack(rest)) return;
    if (h.FrameLength < aac::kAdtsHeaderLength || h.FrameLength > rest.size()) return;
    if (h.AscCtx.SamplingFrequencyIndex >= 13) return;
    const auto rate = h.AscCtx.GetSamplingFrequency();
    if (!rate || *rate <= 0) return;
    // 1024 samples per frame, counted from the PES time so that rounding never adds up.
    const int64_t step = i * 1024 * 90000 / *rate;
    fn(rest.first(h.FrameLength), pts + step, dts + step);
    off += h.FrameLength;
    ++i;
  }
}

}  // namespace mpegts
