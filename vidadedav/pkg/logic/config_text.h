// Text conversions of the configuration loaders (variable values, key matching, masking).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logic {

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);
// "1", "t", "T", "TRUE", "true", "True" and their false forms.
std::optional<bool> ParseBoolText(std::string_view s);
// Decimal with an optional sign, or hexadecimal after "0x".
std::optional<std::int64_t> ParseIntText(std::string_view s);
std::optional<std::uint64_t> ParseUintText(std::string_view s);
std::optional<double> ParseFloatText(std::string_view s);
// "a,b" -> {"a", "b"}; "" -> {}.
std::vector<std::string> SplitComma(std::string_view s);
// Each line trimmed, the lines joined by single spaces (lines split at "\n", or at "\r\n"
// when "\n" gives a single line).
std::string JoinTrimmedLines(std::string_view text);

// The whole file, or the reason it cannot be read ("no such file or directory", ...).
std::expected<std::string, std::string> ReadFileText(const std::string& path);

}  // namespace logic
