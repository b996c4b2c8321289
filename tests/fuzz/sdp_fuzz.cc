// Session descriptions parsed; a parsed one with supported codecs is written again by our
// writer and parsed back to the same codec data.
// fuzz-sources: vidadedav/pkg/base/hex_dump.cc vidadedav/pkg/base/log.cc vidadedav/pkg/base/av_packet.cc vidadedav/utils/bininfo/bininfo.cc vidadedav/pkg/sdp/logic_context.cc vidadedav/pkg/sdp/parse.cc vidadedav/pkg/sdp/pack.cc lib/pkg/web/jsonx.cc vidadedav/pkg/base/session.cc vidadedav/pkg/av1/obu_bitstream.cc vidadedav/pkg/av1/sequence_header.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_sdp
#include <cstdint>
#include <cstdlib>

#include "vidadedav/pkg/sdp/logic_context.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    vorniklog::DefaultLogger().SetLevel(vorniklog::LevelFatal);
    return true;
  }();
  (void)quiet;
  auto ctx = sdp::ParseSdp2LogicContext(std::span<const uint8_t>(data, size));
  if (!ctx) return 0;
  (void)ctx->MakeAudioSetupUri("rtsp://127.0.0.1/live/a");
  (void)ctx->MakeVideoSetupUri("rtsp://127.0.0.1/live/a");
  const auto a = ctx->GetAudioPayloadTypeBase();
  const auto v = ctx->GetVideoPayloadTypeBase();
  if (!(v == 96 && !ctx->Sps.empty() && !ctx->Pps.empty())) return 0;
  auto again = sdp::Pack(a, ctx->AudioClockRate, ctx->Asc, v, ctx->Vps, ctx->Sps, ctx->Pps);
  Check(again.has_value());
  Check(again->Sps == ctx->Sps && again->Pps == ctx->Pps);
  Check(again->GetVideoPayloadTypeBase() == 96);
  return 0;
}
