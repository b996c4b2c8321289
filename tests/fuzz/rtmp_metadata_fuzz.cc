// Metadata: parsing never crashes; the ensure operations never lose the input, and adding then
// stripping "@setDataFrame" gives back a payload that did not carry it.
// fuzz-sources: vidadedav/pkg/rtmp/metadata.cc vidadedav/pkg/rtmp/amf0.cc vidadedav/pkg/base/session.cc vidadedav/pkg/base/av_packet.cc vidadedav/pkg/base/log.cc vidadedav/utils/bininfo/bininfo.cc vidadedav/pkg/rtmp/errors.cc vidadedav/pkg/base/hex_dump.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_rtmp
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vidadedav/pkg/rtmp/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelLogNothing);
  rtmp::Log().SetLevel(vorniklog::LevelLogNothing);
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> orig(in.begin(), in.end());
  rtmp::ParseMetadata(in);
  auto [with, e1] = rtmp::MetadataEnsureWithSdf(in);
  auto [without, e2] = rtmp::MetadataEnsureWithoutSdf(in);
  if (e1) {
    if (with != orig || without != orig) std::abort();
    return 0;
  }
  auto first = rtmp::amf0::ReadString(in);
  if (first.value != "@setDataFrame") {
    if (without != orig) std::abort();
    auto [back, e3] = rtmp::MetadataEnsureWithoutSdf(with);
    if (e3 || back != orig) std::abort();
  }
  return 0;
}
