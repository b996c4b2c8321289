// Records stored as a JSON document column through jsonx (the record's own JSON keys).
// Link orm and jsonx where this is used.
#pragma once

#include "lib/pkg/orm/value.h"
#include "lib/pkg/web/jsonx.h"

namespace jsonx {

template <class T>
orm::Value ColumnValue(const T& v) {
  return orm::Value(Marshal(v));
}

// Text or bytes of JSON replace dst whole; any other value (NULL) leaves it as it is. A
// member of the wrong type fails and leaves dst unchanged.
template <class T>
orm::Status ScanColumn(const orm::Value& v, T& dst) {
  auto text = orm::TextOf(v);
  if (!text) return {};
  T out{};
  if (auto r = Unmarshal(*text, out); !r) return orm::Fail(orm::Errc::kInvalid, r.error().Error());
  dst = std::move(out);
  return {};
}

}  // namespace jsonx
