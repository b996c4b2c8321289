// GBK (and its GB2312 subset) to and from UTF-8 with a table compiled into the program;
// reading also takes GB18030's four-byte codes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace utils {

bool IsUTF8(std::string_view s);
// Errors name the offset of the first byte that cannot be converted.
std::expected<std::string, std::string> Utf8ToGbk(std::string_view utf8);
// GB18030 in: GBK's two-byte codes and the four-byte codes (every other code point).
std::expected<std::string, std::string> GbkToUtf8(std::string_view gbk);
// The same, with U+FFFD for each byte sequence that is no character: one bad byte costs one
// character, not the text.
std::string GbkToUtf8Substituted(std::string_view gbk);
// Request bodies: GB18030 (GBK's two-byte codes, four bytes for what GBK lacks).
std::expected<std::string, std::string> UTF8ToGB2312(std::string_view utf8);

}  // namespace utils
