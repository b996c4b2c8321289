// The database value of the Sip section: its JSON text.
#include <nlohmann/json.hpp>

#include "internal/conf/conf.h"

namespace conf {
namespace {

std::string_view JsonKey(const auto& fd) {
  auto tag = fd.tag("json");
  if (!tag) return fd.name;
  auto [name, opts] = fn::SplitTag(*tag);
  return name.empty() ? fd.name : name;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class V>
std::expected<void, std::string> FromJSON(const nlohmann::ordered_json& j, std::string_view key, V& out) {
  auto bad = [&] { return std::unexpected("json: cannot unmarshal " + std::string(j.type_name()) + " into Sip." + std::string(key)); };
  if (j.is_null()) {
    if constexpr (requires { out.reset(); }) out.reset();
    return {};
  }
  if constexpr (std::is_same_v<V, std::string>) {
    if (!j.is_string()) return bad();
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 0xffffffffu) return bad();
    out = j.get<std::uint32_t>();
  } else if constexpr (std::is_same_v<V, std::optional<Duration>>) {
    if (!j.is_string()) return bad();
    Duration d;
    if (auto r = d.UnmarshalText(j.get<std::string>()); !r) return std::unexpected(r.error());
    out = d;
  }
  return {};
}

}  // namespace

std::string Sip::Value() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  fn::ForEachField(*this, [&](const auto& fd, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    std::string key(JsonKey(fd));
    if constexpr (std::is_same_v<V, std::optional<Duration>>) {
      j[key] = v ? nlohmann::ordered_json(v->MarshalText()) : nlohmann::ordered_json(nullptr);
    } else {
      j[key] = v;
    }
  });
  return j.dump();
}

std::expected<void, std::string> Sip::Scan(std::optional<std::string_view> stored) {
  if (!stored) return {};
  auto j = nlohmann::ordered_json::parse(stored->begin(), stored->end(), nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("json: invalid Sip value"));
  if (!j.is_object()) return std::unexpected("json: cannot unmarshal " + std::string(j.type_name()) + " into Sip");
  Sip next = *this;
  std::expected<void, std::string> st;
  fn::ForEachField(next, [&](const auto& fd, auto& v) {
    if (!st) return;
    std::string_view key = JsonKey(fd);
    auto it = j.find(std::string(key));
    if (it == j.end()) {
      for (auto e = j.begin(); e != j.end(); ++e) {
        if (EqualFold(e.key(), key)) {
          it = e;
          break;
        }
      }
    }
    if (it == j.end()) return;
    st = FromJSON(*it, key, v);
  });
  if (!st) return st;
  *this = std::move(next);
  return {};
}

}  // namespace conf
