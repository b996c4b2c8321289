// The JSON form of the record time in jsonx: local date and time text, read also from epoch
// seconds or milliseconds. Link orm and jsonx where this is used.
#pragma once

#include "lib/pkg/orm/time.h"
#include "lib/pkg/web/jsonx.h"

namespace jsonx {

template <>
struct Codec<orm::Time> {
  static void Encode(std::string& out, const orm::Time& t) { out += t.MarshalJSON(); }
  static void Decode(const nlohmann::json& j, orm::Time& t, DecodeState& st) {
    if (!t.UnmarshalJSON(detail::Dump(j))) st.TypeError(j, "Time");
  }
};

}  // namespace jsonx
