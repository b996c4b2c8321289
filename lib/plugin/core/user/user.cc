#include "lib/plugin/core/user/user.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "lib/pkg/orm/json.h"
#include "lib/plugin/core/user/login_guard.h"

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

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Octets(std::uint32_t v) {
  return "[" + std::to_string(v >> 24) + " " + std::to_string((v >> 16) & 255) + " " + std::to_string((v >> 8) & 255) +
         " " + std::to_string(v & 255) + "]";
}

}  // namespace

orm::Value Int64Array::DbValue() const {
  if (!ids) return orm::Value();
  std::string out = "{";
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (i) out += ',';
    out += std::to_string((*ids)[i]);
  }
  return orm::Value(out + "}");
}

orm::Status Int64Array::DbScan(const orm::Value& v) {
  std::string text;
  if (auto* s = v.get<std::string>()) text = *s;
  else if (auto* b = v.get<orm::Bytes>()) text.assign(b->begin(), b->end());
  else if (v.is_null()) return ids.reset(), orm::Status{};
  else return orm::Fail(orm::Errc::kInvalid, "int8[]: unsupported value " + v.ToString());
  if (text.size() < 2 || text.front() != '{' || text.back() != '}')
    return orm::Fail(orm::Errc::kInvalid, "int8[]: malformed array " + text);
  std::vector<std::int64_t> out;
  std::string_view body(text.data() + 1, text.size() - 2);
  while (!body.empty()) {
    auto comma = body.find(',');
    std::string part(body.substr(0, comma));
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(part.c_str(), &end, 10);
    if (part.empty() || *end != '\0' || errno) return orm::Fail(orm::Errc::kInvalid, "int8[]: malformed array " + text);
    out.push_back(n);
  }
  ids = std::move(out);
  return {};
}

orm::Value LastLoginInfo::DbValue() const {
  nlohmann::json j = Base(raw);
  j["ip"] = ip;
  j["mac"] = mac;
  j["limited_at"] = limited_at;
  j["time"] = time;
  if (tokens_before != 0) j["tokens_before"] = tokens_before;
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
    Read(*j, "tokens_before", out.tokens_before);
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

orm::Value Limiter::DbValue() const { return orm::Value(jsonx::Marshal(*this)); }

orm::Status Limiter::DbScan(const orm::Value& v) {
  std::string_view text;
  if (auto* s = v.get<std::string>()) text = *s;
  else if (auto* b = v.get<orm::Bytes>()) text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  else return *this = Limiter{}, orm::Status{};
  Limiter out;
  if (auto r = jsonx::Unmarshal(text, out); !r) return orm::Fail(orm::Errc::kInvalid, r.error().Error());
  *this = std::move(out);
  return {};
}

std::optional<std::uint32_t> ipToUint(const std::string& ip) {
  in_addr a4{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, 12) != 0) return std::nullopt;
  return (std::uint32_t(a6.s6_addr[12]) << 24) | (std::uint32_t(a6.s6_addr[13]) << 16) |
         (std::uint32_t(a6.s6_addr[14]) << 8) | std::uint32_t(a6.s6_addr[15]);
}

namespace {

// Six pairs of hexadecimal digits, each pair but the last followed by ':' or '-'.
bool IsMac(std::string_view m) {
  if (m.size() != 17) return false;
  for (size_t i = 0; i < m.size(); ++i) {
    const char c = m[i];
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<web::Error> VaildMacs(std::vector<std::string>& macs) {
  for (auto& m : macs) {
    if (!IsMac(m)) return web::ErrBadRequest.Msg("mac 格式有误").With("mac:" + m);
    m = Upper(m);
  }
  return std::nullopt;
}

std::optional<web::Error> VaildIPs(std::vector<IP>& ips) {
  for (auto& r : ips) {
    auto s = ipToUint(r.start);
    if (!s) return web::ErrBadRequest.Msg("ip 格式有误").With("start:" + r.start);
    auto e = ipToUint(r.end);
    if (!e) return web::ErrBadRequest.Msg("ip 格式有误").With("end:" + r.end);
    if ((*s >> 24) != (*e >> 24))
      return web::ErrBadRequest.Msg("ip 格式有误").With("start:" + Octets(*s) + ",end:" + Octets(*e) + "，不在相同 ip 段");
    if (*s > *e) std::swap(r.start, r.end);
  }
  return std::nullopt;
}

std::optional<web::Error> Limiter::CheckMac(const std::string& mac) const {
  if (macs.empty()) return std::nullopt;
  std::string up = Upper(mac);
  for (const auto& m : macs)
    if (m == up) return std::nullopt;
  return web::ErrLoginLimiter;
}

std::optional<web::Error> Limiter::CheckIP(const std::string& ip) const {
  if (ips.empty()) return std::nullopt;
  auto v = ipToUint(ip);
  if (!v) return web::ErrBadRequest.With(ip, "ip 格式有误", "ip:" + ip);
  for (const auto& r : ips) {
    auto s = ipToUint(r.start), e = ipToUint(r.end);
    if (s && e && *s <= *v && *v <= *e) return std::nullopt;
  }
  return web::ErrLoginLimiter;
}

std::vector<std::string> Limiter::IPStartSlice() const {
  std::vector<std::string> out;
  for (const auto& r : ips) out.push_back(r.start);
  return out;
}

int User::CheckPasswordAttempts() const { return LockMinutes(password_attempts); }

}  // namespace user

void jsonx::Codec<user::UserGroup>::Encode(std::string& out, const user::UserGroup& g) {
  out += "{\"id\":";
  jsonx::AppendInt(out, g.id);
  out += ",\"pid\":";
  jsonx::AppendInt(out, g.pid);
  out += ",\"name\":";
  jsonx::AppendString(out, g.name);
  out += ",\"level\":";
  jsonx::AppendInt(out, g.level);
  out += ",\"created_at\":";
  jsonx::Encode(out, g.created_at);
  out += ",\"updated_at\":";
  jsonx::Encode(out, g.updated_at);
  out += g.is_expanded ? ",\"is_expanded\":true" : ",\"is_expanded\":false";
  out += g.child_count <= 0 ? ",\"is_leaf\":true" : ",\"is_leaf\":false";
  out += ",\"children\":";
  if (g.children.empty()) {
    out += "null}";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < g.children.size(); ++i) {
    if (i) out += ',';
    Encode(out, g.children[i]);
  }
  out += "]}";
}
