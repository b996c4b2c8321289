/*
 * Computes a CRC-16 a byte at a time from a 256-entry table, with optional bit reflection of input
 * and result.
 */
#include "vidadedav/utils/crc16/crc16.h"

namespace crc16 {

namespace {
uint8_t Reflect8(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (v & (1u << i)) r |= static_cast<uint8_t>(1u << (7 - i));
  return r;
}
uint16_t Reflect16(uint16_t v) {
  uint16_t r = 0;
  for (int i = 0; i < 16; ++i)
    if (v & (1u << i)) r |= static_cast<uint16_t>(1u << (15 - i));
  return r;
}
}  // namespace

Table MakeTable(const Params& p) {
  Table t{p, {}};
  for (int i = 0; i < 256; ++i) {
    // The index byte starts in the high half and is shifted out bit by bit. With Poly 0x8005,
    // index 1 goes from 0x0100 to 0x8000 in seven shifts, and the eighth gives 0x8005.
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int j = 0; j < 8; ++j)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ p.Poly) : static_cast<uint16_t>(crc << 1);
    t.data[static_cast<size_t>(i)] = crc;
  }
  return t;
}

// Data may come in pieces: pass the returned value back in, and call Complete once at the end.
uint16_t Update(uint16_t crc, std::span<const uint8_t> data, const Table& t) {
  for (uint8_t b : data) {
    if (t.params.RefIn) b = Reflect8(b);
    crc = static_cast<uint16_t>((crc << 8) ^ t.data[static_cast<uint8_t>((crc >> 8) ^ b)]);
  }
  return crc;
}

uint16_t Complete(uint16_t crc, const Table& t) {
  if (t.params.RefOut) crc = Reflect16(crc);
  return crc ^ t.params.XorOut;
}

const Table& BuypassTable() {
  static const Table t = MakeTable(CRC16_BUYPASS);
  return t;
}

}  // namespace crc16
