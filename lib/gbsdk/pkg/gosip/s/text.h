// Small text helpers shared by the parsers (not part of the package's interface).
#pragma once

#include <string_view>

namespace sip::text {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return IsBlank(c) || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace sip::text
