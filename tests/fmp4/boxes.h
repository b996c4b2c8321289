// Test-only readers of ISO BMFF bytes: find a box by its type, read big-endian fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace fmp4peer {

inline uint32_t Be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Offsets of every box start whose type matches (by scanning for the type behind a size).
inline std::vector<size_t> FindBoxes(std::span<const uint8_t> b, std::string_view type, size_t from = 0) {
  std::vector<size_t> out;
  for (size_t i = from + 4; i + 4 <= b.size(); ++i) {
    if (std::memcmp(b.data() + i, type.data(), 4) == 0) {
      uint32_t sz = Be32(b, i - 4);
      if (sz >= 8 && i - 4 + sz <= b.size()) out.push_back(i - 4);
    }
  }
  return out;
}

// The top-level boxes in order: (type, size).
inline std::vector<std::pair<std::string, uint32_t>> TopBoxes(std::span<const uint8_t> b) {
  std::vector<std::pair<std::string, uint32_t>> out;
  size_t i = 0;
  while (i + 8 <= b.size()) {
    uint32_t sz = Be32(b, i);
    if (sz < 8 || i + sz > b.size()) break;
    out.emplace_back(std::string(reinterpret_cast<const char*>(b.data() + i + 4), 4), sz);
    i += sz;
  }
  return out;
}

}  // namespace fmp4peer
