/*
 * Formats bytes in one pass: the hex goes straight to the output, while the text column gathers in
 * a row buffer until the row ends.
 */
#include "vidadedav/pkg/base/hex_dump.h"

namespace base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string HexDump(std::span<const uint8_t> b) {
  std::string out;
  if (b.empty()) return out;
  // A full line is 79 characters: 8 offset, 2 blanks, 48 hex, 1 middle blank, 2 before the text,
  // 16 text, 2 at the end. For 17 bytes that reserves 158.
  out.reserve((b.size() + 15) / 16 * 79);
  char right[18];
  size_t used = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (used == 0) {
      uint32_t off = static_cast<uint32_t>(i);
      for (int s = 28; s >= 0; s -= 4) out.push_back(kHex[(off >> s) & 0xF]);
      out += "  ";
    }
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
    out.push_back(' ');
    if (used == 7) out.push_back(' ');
    if (used == 15) out += " |";
    right[used] = (b[i] < 32 || b[i] > 126) ? '.' : static_cast<char>(b[i]);
    if (++used == 16) {
      out.append(right, 16);
      out += "|\n";
      used = 0;
    }
  }
  if (used != 0) {
    size_t n = used;
    for (; used < 16; ++used) {
      out += "   ";
      if (used == 7) out.push_back(' ');
      if (used == 15) out += " |";
    }
    out.append(right, n);
    out += "|\n";
  }
  return out;
}

std::string HexDumpPrefix(std::span<const uint8_t> b, size_t n) {
  return HexDump(b.size() > n ? b.first(n) : b);
}

}  // namespace base
