/*
 * Adds bounds checks to bit reads at a position the caller holds; on failure that position is left
 * unchanged.
 */
#include "vidadedav/utils/bits/read_bits.h"

namespace bits {

namespace {
// A fresh value per call: callers test for presence, not identity.
vornikerrors::Error NotEnoughBits() { return vornikerrors::Error::New("not enough bits"); }
}  // namespace

std::expected<uint64_t, vornikerrors::Error> ReadBits(std::span<const uint8_t> buf, int64_t& pos, int n) {
  // Subtracting pos keeps the test free of pos + n overflow. A pos past the end fails even for n =
  // 0.
  if (n < 0 || n > 64 || pos < 0 || static_cast<int64_t>(n) > static_cast<int64_t>(buf.size()) * 8 - pos)
    return std::unexpected(NotEnoughBits());
  return ReadBitsUnsafe(buf, pos, n);
}

std::expected<bool, vornikerrors::Error> ReadFlag(std::span<const uint8_t> buf, int64_t& pos) {
  if (pos < 0 || pos >= static_cast<int64_t>(buf.size()) * 8) return std::unexpected(NotEnoughBits());
  // For pos 10 this takes byte 1 shifted right by 5, its third bit from the top.
  bool v = (buf[static_cast<size_t>(pos >> 3)] >> (7 - (pos & 7))) & 1;
  ++pos;
  return v;
}

}  // namespace bits
