// The canonical hex-and-text dump used by the debug forms of messages, packets and dump records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace base {

// One line per 16 bytes: offset, the bytes in hex (extra blank after the 8th and 16th), the
// bytes as text between bars; a last short line is padded so its bars line up.
std::string HexDump(std::span<const uint8_t> b);
// HexDump of at most the first n bytes.
std::string HexDumpPrefix(std::span<const uint8_t> b, size_t n);

}  // namespace base
