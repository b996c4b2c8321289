#include "lib/plugin/core/alarm/alarm.h"

#include "internal/core/media/model/model.h"

namespace alarmcore {

orm::Value Snapshots::DbValue() const { return media::TextArray(std::vector<std::string>(begin(), end())).DbValue(); }

orm::Status Snapshots::DbScan(const orm::Value& v) {
  media::TextArray a;
  if (auto st = a.DbScan(v); !st) return st;
  assign(a.begin(), a.end());
  return {};
}

}  // namespace alarmcore

void jsonx::Codec<alarmcore::Snapshots>::Encode(std::string& out, const alarmcore::Snapshots& s) {
  jsonx::Encode(out, static_cast<const jsonx::Array<std::string>&>(s));
}

void jsonx::Codec<alarmcore::Snapshots>::Decode(const nlohmann::json& j, alarmcore::Snapshots& s,
                                                jsonx::DecodeState& st) {
  jsonx::Decode(j, static_cast<jsonx::Array<std::string>&>(s), st);
}
