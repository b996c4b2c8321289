#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vornikmd5 {

// The MD5 digest as 32 lower-case hexadecimal digits.
std::string Md5(std::span<const uint8_t> b);
inline std::string Md5(std::string_view s) { return Md5({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

}  // namespace vornikmd5
