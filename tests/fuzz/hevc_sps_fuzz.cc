// H.265: the SPS syntax parser, the VPS summary and the sequence-header readers over the same
// input; a set that parses as SPS is built into a sequence header that must read back.
// fuzz-sources: vidadedav/pkg/hevc/hevc.cc vidadedav/pkg/hevc/sps.cc vidadedav/pkg/hevc/sps_vui.cc vidadedav/pkg/avc/errors.cc vidadedav/pkg/avc/nalu.cc vidadedav/pkg/avc/seq_header.cc vidadedav/pkg/avc/sps.cc vidadedav/utils/bits/ebsp_reader.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vornikbits/bit_reader.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_hevc
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vidadedav/pkg/hevc/hevc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  hevc::SpsContext sps;
  bool spsOk = !hevc::ParseSps(in, sps);
  hevc::SpsContext vps = hevc::NewBuilderContext();
  (void)hevc::ParseVps(in, vps);
  if (spsOk) {
    // A minimal VPS (Main profile, one layer) and PPS around the fuzzed SPS.
    const uint8_t vpsUnit[] = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                               0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3f, 0x95, 0x98, 0x09};
    const uint8_t pps[] = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};
    auto h = hevc::BuildSeqHeaderFromVpsSpsPps(vpsUnit, in, pps);
    if (h) {
      auto back = hevc::ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(*h);
      if (!back || !std::equal(back->Sps.begin(), back->Sps.end(), in.begin(), in.end())) std::abort();
    } else if (size <= 0xFFFF) {
      std::abort();
    }
  }
  (void)hevc::ParseVpsSpsPpsFromSeqHeader(in);
  (void)hevc::ParseVpsSpsPpsFromEnhancedSeqHeader(in);
  (void)hevc::VpsSpsPpsSeqHeader2Annexb(in);
  return 0;
}
