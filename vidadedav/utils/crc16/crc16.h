// Table-driven CRC-16.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace crc16 {

struct Params {
  uint16_t Poly;
  uint16_t Init;
  bool RefIn;
  bool RefOut;
  uint16_t XorOut;
  uint16_t Check;  // the published check value, carried along
  std::string Name;
};

struct Table {
  Params params;
  std::array<uint16_t, 256> data;
};

Table MakeTable(const Params& p);
inline uint16_t Init(const Table& t) { return t.params.Init; }
uint16_t Update(uint16_t crc, std::span<const uint8_t> data, const Table& t);
uint16_t Complete(uint16_t crc, const Table& t);
inline uint16_t Checksum(std::span<const uint8_t> data, const Table& t) { return Complete(Update(Init(t), data, t), t); }

// The FLAC frame footer checksum.
inline const Params CRC16_BUYPASS{0x8005, 0x0000, false, false, 0x0000, 0xFEE8, "CRC-16/BUYPASS"};
// The table of CRC16_BUYPASS, made on first use.
const Table& BuypassTable();

}  // namespace crc16
