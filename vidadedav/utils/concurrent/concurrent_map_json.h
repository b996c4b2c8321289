// JSON form of a ConcurrentMap: one object, one member per key.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "vidadedav/utils/concurrent/concurrent_map.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace concurrent {

template <class V>
std::string MarshalJSON(const ConcurrentMap<std::string, V>& m) {
  nlohmann::json j = nlohmann::json::object();
  for (auto& t : m.IterBuffered()) j[t.Key] = t.Val;
  return j.dump();
}

// Reads one JSON object and sets every member; on a decoding error nothing changes.
template <class V>
vornikerrors::Error UnmarshalJSON(ConcurrentMap<std::string, V>& m, std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return vornikerrors::Error::New("concurrent: cannot decode a JSON object");
  std::unordered_map<std::string, V> tmp;
  try {
    tmp = j.get<std::unordered_map<std::string, V>>();
  } catch (const nlohmann::json::exception& e) {
    return vornikerrors::Error::New(std::string("concurrent: ") + e.what());
  }
  m.MSet(tmp);
  return {};
}

}  // namespace concurrent
