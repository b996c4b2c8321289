// AMF0 reads: no crash on any input; a flat object that decodes writes back to bytes that
// decode to the same pairs.
// fuzz-sources: vidadedav/pkg/rtmp/amf0.cc vidadedav/pkg/rtmp/errors.cc vidadedav/pkg/base/hex_dump.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_rtmp
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vidadedav/pkg/rtmp/amf0.h"

namespace {
bool Flat(const rtmp::ObjectPairArray& o) {
  for (const auto& p : o)
    if (std::holds_alternative<rtmp::ObjectPairArray>(p.Value)) return false;
  return true;
}
bool Same(const rtmp::ObjectPairArray& a, const rtmp::ObjectPairArray& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Key != b[i].Key || a[i].Value.index() != b[i].Value.index()) return false;
    if (auto* d = std::get_if<double>(&a[i].Value)) {
      double e = std::get<double>(b[i].Value);
      if (!(*d == e || (*d != *d && e != e))) return false;
    } else if (auto* x = std::get_if<bool>(&a[i].Value)) {
      if (*x != std::get<bool>(b[i].Value)) return false;
    } else if (auto* t = std::get_if<std::string>(&a[i].Value)) {
      if (*t != std::get<std::string>(b[i].Value)) return false;
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtmp::Log().SetLevel(vorniklog::LevelLogNothing);
  std::span<const uint8_t> in(data, size);
  rtmp::amf0::ReadString(in);
  rtmp::amf0::ReadNumber(in);
  rtmp::amf0::ReadStrictArray(in);
  auto r = rtmp::amf0::ReadObjectOrArray(in);
  if (r.err) return 0;
  if (r.n > size) std::abort();
  if (!Flat(r.value) || size < 1 || data[0] != rtmp::Amf0TypeMarkerObject) return 0;
  for (const auto& p : r.value)
    if (p.Key.size() > 0xFFFF) return 0;
  std::vector<uint8_t> w;
  rtmp::amf0::WriteObject(w, r.value);
  auto r2 = rtmp::amf0::ReadObject(w);
  if (r2.err || r2.n != w.size() || !Same(r.value, r2.value)) std::abort();
  return 0;
}
