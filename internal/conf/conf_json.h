// JSON form of the configuration records (configuration routes, the Sip database value):
// Duration as its duration text; everything else through jsonx and the field descriptors.
//
//   std::string s = jsonx::Marshal(bc.Server);
#pragma once

#include "internal/conf/conf.h"
#include "lib/pkg/web/jsonx.h"

template <>
struct jsonx::Codec<conf::Duration> {
  static void Encode(std::string& out, const conf::Duration& d) { jsonx::AppendString(out, d.MarshalText()); }
  static void Decode(const nlohmann::json& j, conf::Duration& d, jsonx::DecodeState& st) {
    if (jsonx::detail::KindOf(j) == jsonx::detail::Kind::Null) return;
    if (jsonx::detail::KindOf(j) != jsonx::detail::Kind::String || !d.UnmarshalText(jsonx::detail::AsString(j)))
      st.TypeError(j, "conf.Duration");
  }
};
