// Bit reads at a caller-held bit position over bytes without emulation prevention
// (bit 0 is the most significant bit of byte 0).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vidadedav/utils/vornikerrors/error.h"

namespace bits {

// n (0..64) bits at pos, most significant first; pos advances by n. The caller has checked
// that n bits remain.
inline uint64_t ReadBitsUnsafe(std::span<const uint8_t> buf, int64_t& pos, int n) {
  if (n == 0) return 0;
  int c = 8 - static_cast<int>(pos & 7);
  size_t i = static_cast<size_t>(pos >> 3);
  if (n < c) {
    uint64_t v = (buf[i] >> (c - n)) & ((1u << n) - 1);
    pos += n;
    return v;
  }
  uint64_t v = buf[i] & ((1u << c) - 1);
  pos += c;
  n -= c;
  ++i;
  while (n >= 8) {
    v = (v << 8) | buf[i++];
    pos += 8;
    n -= 8;
  }
  if (n > 0) {
    v = (v << n) | (buf[i] >> (8 - n));
    pos += n;
  }
  return v;
}

// As ReadBitsUnsafe, failing with "not enough bits" (pos unchanged) when fewer than n remain.
std::expected<uint64_t, vornikerrors::Error> ReadBits(std::span<const uint8_t> buf, int64_t& pos, int n);
// One bit; "not enough bits" when none remains.
std::expected<bool, vornikerrors::Error> ReadFlag(std::span<const uint8_t> buf, int64_t& pos);

}  // namespace bits
