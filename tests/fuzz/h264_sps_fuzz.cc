// H.264: SPS parse, sequence-header readers and the two NAL walkers over the same input; an
// SPS that parses is built into a sequence header, which must read back to the same sets.
// fuzz-sources: vidadedav/pkg/avc/errors.cc vidadedav/pkg/avc/nalu.cc vidadedav/pkg/avc/seq_header.cc vidadedav/pkg/avc/sps.cc vidadedav/utils/bits/ebsp_reader.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vornikbits/bit_reader.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_avc
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/avc/sps.h"

namespace {

void CheckViews(std::span<const uint8_t> in, const avc::NaluList& list) {
  for (auto n : list)
    if (n.data() < in.data() || n.data() + n.size() > in.data() + in.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  avc::SpsContext ctx;
  if (!avc::ParseSps(in, ctx)) {
    const uint8_t pps[] = {0x68, 0xCE, 0x38, 0x80};
    auto h = avc::BuildSeqHeaderFromSpsPps(in, pps);
    if (h) {
      auto back = avc::ParseSpsPpsFromSeqHeaderWithoutMalloc(*h);
      if (!back || !std::equal(back->Sps.begin(), back->Sps.end(), in.begin(), in.end())) std::abort();
      if ((*h)[6] != ctx.Profile || (*h)[8] != ctx.Level) std::abort();
    } else if (size <= 0xFFFF) {
      std::abort();
    }
  }
  (void)avc::ParseSpsPpsFromSeqHeader(in);
  (void)avc::SpsPpsSeqHeader2Annexb(in);
  auto [a, ea] = avc::SplitNaluAnnexb(in);
  CheckViews(in, a);
  auto [b, eb] = avc::SplitNaluAvcc(in);
  CheckViews(in, b);
  return 0;
}
