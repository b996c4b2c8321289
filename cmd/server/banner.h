// ASCII-art banner with a small built-in font (5 rows; letters are drawn in capitals,
// characters without a glyph as "?").
#pragma once

#include <string>
#include <string_view>

namespace banner {

// The rows of text joined by line breaks, each row ending in one.
std::string Render(std::string_view text);

}  // namespace banner
