// The record download's RTP path: records of one length byte and that many bytes (each an RTP
// packet) fed to the reordering stage with a small list, then flushed; every packet handed on
// comes after the one before it, and the sink's file holds exactly the payloads handed on.
// fuzz-sources: lib/gbsdk/core/rtp_unpacker.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: gb_core
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "lib/gbsdk/core/rtp_unpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file;
  size_t handed = 0;
  core::DownloadSink sink([&file](std::string_view b) -> std::expected<void, std::string> {
    file.append(b);
    return {};
  }, 64);
  std::optional<uint16_t> last;
  core::RTPUnpacker u([&](const core::RtpPacket& p) {
    if (last && (static_cast<uint16_t>(p.Seq - *last) == 0 || static_cast<uint16_t>(p.Seq - *last) >= 0x8000)) std::abort();
    last = p.Seq;
    handed += p.Payload().size();
    sink.Packet(p);
  }, 16);
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    (void)u.Input(in.subspan(1, n));
    in = in.subspan(1 + n);
  }
  u.Flush();
  if (!sink.Flush() || file.size() != handed) std::abort();
  return 0;
}
