// Go-style lexical path helpers (filepath.Clean and filepath.Join) for configured paths.
#pragma once

#include <string>
#include <string_view>

namespace conf {

// Shortest lexical equivalent: "a//b/../c/" -> "a/c", "" -> ".", "/.." -> "/".
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace conf
