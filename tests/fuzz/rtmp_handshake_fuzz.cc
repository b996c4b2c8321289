// Handshake: any C0+C1 gets a 3073-byte answer, any S0+S1 a 1536-byte C2; never a crash.
// fuzz-sources: ../../usr/lib/x86_64-linux-gnu/libcrypto.so vidadedav/pkg/rtmp/handshake.cc vidadedav/pkg/base/session.cc vidadedav/pkg/base/av_packet.cc vidadedav/pkg/base/log.cc vidadedav/utils/bininfo/bininfo.cc vidadedav/pkg/rtmp/errors.cc vidadedav/pkg/base/hex_dump.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_rtmp
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vidadedav/pkg/rtmp/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is spread over a packet; short inputs are padded with zeros.
  std::vector<uint8_t> p(rtmp::kHandshakeC0C1Len);
  std::memcpy(p.data(), data, std::min(size, p.size()));
  rtmp::HandshakeServer s;
  s.ReadC0C1(p);
  if (s.S0S1S2().size() != rtmp::kHandshakeS0S1S2Len || s.S0S1S2()[0] != 3) std::abort();
  if (s.IsSimpleMode() && std::memcmp(s.S0S1S2().data() + 1537, p.data() + 1, 1536) != 0) std::abort();
  rtmp::HandshakeClientComplex c;
  c.WriteC0C1();
  c.ReadS0S1(p);
  if (c.WriteC2().size() != rtmp::kHandshakeC2Len) std::abort();
  return 0;
}
