// AAC: AudioSpecificConfig and ADTS header readers; what they read packs back to the same
// fields, and ADTS framing of the input as one access unit reads back as one header.
// fuzz-sources: vidadedav/pkg/aac/aac.cc vidadedav/pkg/avc/errors.cc vidadedav/pkg/avc/nalu.cc vidadedav/pkg/avc/seq_header.cc vidadedav/pkg/avc/sps.cc vidadedav/utils/bits/ebsp_reader.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vornikbits/bit_reader.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_aac
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vidadedav/pkg/aac/aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  aac::AscContext asc;
  if (!asc.Unpack(in)) {
    aac::AscContext back;
    if (back.Unpack(asc.Pack()) || back.AudioObjectType != asc.AudioObjectType ||
        back.SamplingFrequencyIndex != asc.SamplingFrequencyIndex ||
        back.ChannelConfiguration != asc.ChannelConfiguration)
      std::abort();
    (void)asc.GetSamplingFrequency();
  }
  aac::AdtsHeaderContext adts;
  (void)adts.Unpack(in);
  (void)aac::MakeAudioDataSeqHeaderWithAdtsHeader(in);
  if (size >= 2) {
    static const int kRates[] = {8000, 44100, 48000, 12345};
    aac::ADTSPackets pkts = {{2, kRates[data[0] & 3], (data[1] & 7) + 1, in}};
    auto out = aac::Marshal(pkts);
    if (out) {
      aac::AdtsHeaderContext h;
      if (h.Unpack(*out) || h.FrameLength != ((size + 7) & 0x1FFF)) std::abort();
    }
  }
  return 0;
}
