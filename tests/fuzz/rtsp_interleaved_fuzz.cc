// Interleaved frames: whatever a frame parses to is packed again to the same bytes.
// fuzz-sources: vidadedav/pkg/rtsp/message.cc vidadedav/pkg/rtsp/transport.cc vidadedav/pkg/rtsp/auth.cc vidadedav/pkg/rtsp/log.cc vidadedav/pkg/base/session.cc vidadedav/utils/vornikmd5/md5.cc lib/pkg/web/jsonx.cc vidadedav/pkg/base/log.cc vidadedav/pkg/base/hex_dump.cc vidadedav/utils/bininfo/bininfo.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc vidadedav/pkg/base/av_packet.cc
// fuzz-libs: -lcrypto
// fuzz-deps: vid_rtsp_proto
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "vidadedav/pkg/rtsp/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty() && in[0] == rtsp::kInterleavedMagic) {
    auto f = rtsp::ParseInterleaved(in);
    if (f.status != rtsp::Parse::kDone) break;
    auto packed = rtsp::PackInterleaved(f.channel, f.payload);
    if (packed.size() != f.consumed || !std::equal(packed.begin(), packed.end(), in.begin())) std::abort();
    in = in.subspan(f.consumed);
  }
  return 0;
}
