// fMP4 reader of the HLS pull: an initialisation section and a media segment, as a source
// serves them. Input: a 16-bit big-endian length, that many bytes of init, then the segment.
// Every sample must lie inside the segment, and reading the segment twice gives the same samples.
// fuzz-sources: vidadedav/pkg/hlsclient/fmp4_demuxer.cc vidadedav/pkg/aac/aac.cc vidadedav/pkg/hevc/hevc.cc vidadedav/pkg/hevc/sps.cc vidadedav/pkg/hevc/sps_vui.cc vidadedav/pkg/avc/errors.cc vidadedav/pkg/avc/nalu.cc vidadedav/pkg/avc/seq_header.cc vidadedav/pkg/avc/sps.cc vidadedav/utils/bits/ebsp_reader.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vornikbits/bit_reader.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_hlsclient
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vidadedav/pkg/hlsclient/fmp4_demuxer.h"

namespace {

uint64_t Digest(const hlsclient::Fmp4Init& init, std::span<const uint8_t> seg) {
  uint64_t sum = 0;
  auto r = hlsclient::DemuxFmp4Segment(init, seg, [&](const hlsclient::Fmp4Sample& s) {
    if (s.Data.data() < seg.data() || s.Data.data() + s.Data.size() > seg.data() + seg.size()) std::abort();
    sum = sum * 31 + static_cast<uint64_t>(s.Dts) + static_cast<uint64_t>(s.Pts) * 7 + s.Data.size() + s.Sync;
    const auto& t = *s.Track;
    if (t.Codec == hlsclient::Fmp4Codec::H264 || t.Codec == hlsclient::Fmp4Codec::H265) {
      auto a = hlsclient::Fmp4SampleToAnnexb(t, s);
      if (a) {
        if (a->size() > s.Data.size() * 4 + t.ParamSets.size()) std::abort();
        sum = sum * 131 + a->size();
      }
    }
  });
  return sum * 2 + r.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t n = (size_t{data[0]} << 8) | data[1];
  std::span<const uint8_t> in(data + 2, size - 2);
  if (n > in.size()) return 0;
  auto init = hlsclient::ParseFmp4Init(in.first(n));
  if (!init) return 0;
  for (const auto& t : init->Tracks)
    if (t.Timescale == 0 || (t.NaluLengthSize != 1 && t.NaluLengthSize != 2 && t.NaluLengthSize != 4)) std::abort();
  auto seg = in.subspan(n);
  if (Digest(*init, seg) != Digest(*init, seg)) std::abort();
  return 0;
}
