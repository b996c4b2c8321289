// Text placed into a page's script as a string literal.
#pragma once

#include <string>
#include <string_view>

#include "lib/pkg/web/jsonx.h"

namespace middle {

// A JSON string literal; jsonx escapes <, > and &, so it is also safe inside a script element.
inline std::string ScriptString(std::string_view s) {
  std::string out;
  jsonx::AppendString(out, s);
  return out;
}

}  // namespace middle
