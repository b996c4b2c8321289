/*
 * Computes a CRC-8 a byte at a time from a 256-entry table, with optional bit reflection of input
 * and result.
 */
#include "vidadedav/utils/crc8/crc8.h"

namespace crc8 {

namespace {
uint8_t Reflect8(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (v & (1u << i)) r |= static_cast<uint8_t>(1u << (7 - i));
  return r;
}
}  // namespace

Table MakeTable(const Params& p) {
  Table t{p, {}};
  for (int i = 0; i < 256; ++i) {
    // With Poly 0x07, index 1 reaches 0x80 after seven shifts, and the eighth gives 0x07.
    uint8_t crc = static_cast<uint8_t>(i);
    for (int j = 0; j < 8; ++j) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ p.Poly) : static_cast<uint8_t>(crc << 1);
    t.data[static_cast<size_t>(i)] = crc;
  }
  return t;
}

// The register is one byte wide, so the table entry replaces it whole. Empty data returns crc
// unchanged, and pieces can be chained.
uint8_t Update(uint8_t crc, std::span<const uint8_t> data, const Table& t) {
  if (t.params.RefIn) {
    for (uint8_t b : data) crc = t.data[crc ^ Reflect8(b)];
  } else {
    for (uint8_t b : data) crc = t.data[crc ^ b];
  }
  return crc;
}

uint8_t Complete(uint8_t crc, const Table& t) {
  if (t.params.RefOut) crc = Reflect8(crc);
  return crc ^ t.params.XorOut;
}

const Table& Crc8Table() {
  static const Table t = MakeTable(CRC8);
  return t;
}

}  // namespace crc8
