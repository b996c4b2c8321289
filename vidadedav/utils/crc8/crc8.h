// Table-driven CRC-8.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace crc8 {

struct Params {
  uint8_t Poly;
  uint8_t Init;
  bool RefIn;
  bool RefOut;
  uint8_t XorOut;
  uint8_t Check;  // the published check value, carried along
  std::string Name;
};

struct Table {
  Params params;
  std::array<uint8_t, 256> data;
};

Table MakeTable(const Params& p);
inline uint8_t Init(const Table& t) { return t.params.Init; }
uint8_t Update(uint8_t crc, std::span<const uint8_t> data, const Table& t);
uint8_t Complete(uint8_t crc, const Table& t);
inline uint8_t Checksum(std::span<const uint8_t> data, const Table& t) { return Complete(Update(Init(t), data, t), t); }

// The FLAC frame header checksum.
inline const Params CRC8{0x07, 0x00, false, false, 0x00, 0xF4, "CRC-8"};
// The table of CRC8, made on first use.
const Table& Crc8Table();

}  // namespace crc8
