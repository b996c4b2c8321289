#include "lib/plugin/core/user/user.h"

#include "lib/pkg/orm/json.h"

namespace user {
namespace {

nlohmann::json Base(const std::string& raw) {
  if (raw.empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(raw, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Decodes a stored document; NULL or another kind of value leaves the zero document.
orm::Result<nlohmann::json> Stored(const orm::Value& v) {
  nlohmann::json j = nlohmann::json::object();
  if (auto st = orm::JsonUnmarshal(v, j); !st) return std::unexpected(st.error());
  if (!j.is_object()) return orm::Fail(orm::Errc::kInvalid, "json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  return j;
}

template <class T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

orm::Value LastLoginInfo::DbValue() const {
  nlohmann::json j = Base(raw);
  j["ip"] = ip;
  j["mac"] = mac;
  j["limited_at"] = limited_at;
  j["time"] = time;
  return orm::Value(j.dump());
}

orm::Status LastLoginInfo::DbScan(const orm::Value& v) {
  auto j = Stored(v);
  if (!j) return std::unexpected(j.error());
  LastLoginInfo out;
  try {
    Read(*j, "ip", out.ip);
    Read(*j, "mac", out.mac);
    Read(*j, "limited_at", out.limited_at);
    Read(*j, "time", out.time);
  } catch (const std::exception& e) {
    return orm::Fail(orm::Errc::kInvalid, e.what());
  }
  out.raw = j->dump();
  *this = std::move(out);
  return {};
}

orm::Value FirstLoginInfo::DbValue() const {
  nlohmann::json j = Base(raw);
  j["ip"] = ip;
  j["mac"] = mac;
  j["time"] = time.MarshalText();
  j["reset_pw"] = reset_pw;
  return orm::Value(j.dump());
}

orm::Status FirstLoginInfo::DbScan(const orm::Value& v) {
  auto j = Stored(v);
  if (!j) return std::unexpected(j.error());
  FirstLoginInfo out;
  try {
    Read(*j, "ip", out.ip);
    Read(*j, "mac", out.mac);
    Read(*j, "reset_pw", out.reset_pw);
    std::string t;
    Read(*j, "time", t);
    if (!t.empty())
      if (auto st = out.time.UnmarshalText(t); !st) return st;
  } catch (const std::exception& e) {
    return orm::Fail(orm::Errc::kInvalid, e.what());
  }
  out.raw = j->dump();
  *this = std::move(out);
  return {};
}

}  // namespace user
