// JSON-valued columns. Include only in .cc files: it pulls in nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>

#include "lib/pkg/orm/value.h"

namespace orm {

// Decodes a text or byte-list column value as JSON into dst; any other value (NULL included)
// leaves dst unchanged and is no error.
template <class T>
Status JsonUnmarshal(const Value& src, T& dst) {
  std::string_view text;
  if (auto* s = src.get<std::string>()) text = *s;
  else if (auto* b = src.get<Bytes>()) text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  else return {};
  try {
    nlohmann::json::parse(text).get_to(dst);
  } catch (const std::exception& e) {
    return Fail(Errc::kInvalid, e.what());
  }
  return {};
}

// The JSON text of a value, as a column value.
template <class T>
Value JsonValue(const T& v) {
  return Value(nlohmann::json(v).dump());
}

inline void to_json(nlohmann::json& j, const Time& t) { j = t.DateTime(); }
inline void from_json(const nlohmann::json& j, Time& t) {
  if (auto s = t.UnmarshalJSON(j.dump()); !s) throw std::invalid_argument(s.error().message());
}

}  // namespace orm
