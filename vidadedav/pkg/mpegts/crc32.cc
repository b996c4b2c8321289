/*
 * Computes the checksum one byte at a time, high bit first, from a table built at compile time;
 * passing an earlier result as crc continues it over the next piece.
 */
#include "vidadedav/pkg/mpegts/crc32.h"

#include <array>

namespace mpegts {

namespace {
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();
}  // namespace

uint32_t Crc32Mpeg2(std::span<const uint8_t> data, uint32_t crc) {
  for (uint8_t b : data) crc = (crc << 8) ^ kTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

}  // namespace mpegts
