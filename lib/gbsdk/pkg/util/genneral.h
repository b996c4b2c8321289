// Random identifiers from the secure random source, and the private-address check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

inline constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// n characters drawn uniformly from kAlphabet; n outside 1..128 gives 32.
std::string GenerateRandomString(int n);
// A uniform draw in [0, bound) (bound > 0).
uint64_t RandomBelow(uint64_t bound);
bool IsPrivateIP(std::string_view text);

}  // namespace util
