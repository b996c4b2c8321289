// RTSP messages read from a byte stream as the server's request loop reads them: CR LF pairs
// skipped, interleaved frames and messages told apart; a parsed request is written again with
// the client's request writer and parsed back to the same items and headers.
// fuzz-sources: vidadedav/pkg/rtsp/message.cc vidadedav/pkg/rtsp/transport.cc vidadedav/pkg/rtsp/auth.cc vidadedav/pkg/rtsp/log.cc vidadedav/pkg/base/session.cc vidadedav/utils/vornikmd5/md5.cc lib/pkg/web/jsonx.cc vidadedav/pkg/base/log.cc vidadedav/pkg/base/hex_dump.cc vidadedav/utils/bininfo/bininfo.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc vidadedav/pkg/base/av_packet.cc
// fuzz-libs: -lcrypto
// fuzz-deps: vid_rtsp_proto
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vidadedav/pkg/rtsp/message.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    size_t skip = rtsp::SkipCrlf(in);
    in = in.subspan(skip);
    if (in.empty()) break;
    if (in[0] == rtsp::kInterleavedMagic) {
      auto f = rtsp::ParseInterleaved(in);
      if (f.status != rtsp::Parse::kDone) break;
      Check(f.consumed == f.payload.size() + 4 && f.consumed <= in.size());
      in = in.subspan(f.consumed);
      continue;
    }
    auto r = rtsp::ParseMessage(in);
    if (r.status != rtsp::Parse::kDone) break;
    Check(r.consumed > 0 && r.consumed <= in.size());
    Check(r.msg.Body.size() <= rtsp::kMaxBodyLen && r.msg.Headers.size() <= rtsp::kMaxHeaderLines);
    // The writer is given clean items and fields only: no spaces in the items, no control
    // bytes anywhere (a folded or NUL-laden field is read, but not written back the same).
    auto clean = [](const std::string& t) {
      for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f) return false;
      return true;
    };
    bool simple = r.msg.Body.empty() && r.msg.Item1.find(' ') == std::string::npos && clean(r.msg.Item1) &&
                  r.msg.Item2.find(' ') == std::string::npos && clean(r.msg.Item2) && r.msg.Item3 == "RTSP/1.0";
    for (const auto& [k, v] : r.msg.Headers)
      simple = simple && k.find_first_of(" \t") == std::string::npos && clean(k) && clean(v);
    if (simple) {
      std::string again = rtsp::PackRequest(r.msg.Item1, r.msg.Item2, r.msg.Headers);
      auto r2 = rtsp::ParseMessage({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
      Check(r2.status == rtsp::Parse::kDone && r2.consumed == again.size());
      Check(r2.msg.Item1 == r.msg.Item1 && r2.msg.Item2 == r.msg.Item2 && r2.msg.Headers == r.msg.Headers);
    }
    (void)r.msg.HeadersForLog();
    in = in.subspan(r.consumed);
  }
  return 0;
}
