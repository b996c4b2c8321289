// AV1: bitstream split (with and without size fields), join, sequence header and av1C over
// the same input; a stripped split joined again must split to the same OBUs.
// fuzz-sources: vidadedav/pkg/av1/obu_bitstream.cc vidadedav/pkg/av1/sequence_header.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikerrors/error.cc
// fuzz-deps: vid_av1
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vidadedav/pkg/av1/sequence_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto raw = av1::BitstreamUnmarshal(in, false);
  auto stripped = av1::BitstreamUnmarshal(in, true);
  if (raw.has_value() != stripped.has_value()) std::abort();
  if (stripped) {
    auto joined = av1::BitstreamMarshal(*stripped);
    if (!joined) std::abort();
    auto again = av1::BitstreamUnmarshal(*joined, true);
    if (!again || *again != *stripped) std::abort();
    (void)av1::IsKeyFrame(*stripped);
  }
  av1::OBUSequenceHeader h;
  (void)h.Unmarshal(in);
  av1::AV1CodecConfigurationRecord r;
  (void)r.Unmarshal(in);
  (void)av1::AV1FindSequenceHeader(in);
  return 0;
}
