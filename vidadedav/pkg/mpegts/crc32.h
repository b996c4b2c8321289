// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value all ones, no reflection, no final
// inversion): the checksum of PSI sections and of the program stream map.
#pragma once

#include <cstdint>
#include <span>

namespace mpegts {

uint32_t Crc32Mpeg2(std::span<const uint8_t> data, uint32_t crc = 0xFFFFFFFFu);

}  // namespace mpegts
