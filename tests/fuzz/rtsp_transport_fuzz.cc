// Transport header values: every key the sessions ask for; a pair that parses is written into
// a Transport value again and read back the same.
// fuzz-sources: vidadedav/pkg/rtsp/message.cc vidadedav/pkg/rtsp/transport.cc vidadedav/pkg/rtsp/auth.cc vidadedav/pkg/rtsp/log.cc vidadedav/pkg/base/session.cc vidadedav/utils/vornikmd5/md5.cc lib/pkg/web/jsonx.cc vidadedav/pkg/base/log.cc vidadedav/pkg/base/hex_dump.cc vidadedav/utils/bininfo/bininfo.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc vidadedav/pkg/base/av_packet.cc
// fuzz-libs: -lcrypto
// fuzz-deps: vid_rtsp_proto
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "vidadedav/pkg/rtsp/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"client_port", "server_port", "interleaved"}) {
    auto r = rtsp::ParseTransport(in, key);
    if (!r) continue;
    auto again = rtsp::ParseTransport(fmt::format("RTP/AVP;unicast;{}={}-{}", key, r->first, r->second), key);
    if (!again || *again != *r) std::abort();
  }
  return 0;
}
