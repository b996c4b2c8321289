/*
 * Splits a byte sequence into OBUs by repeating three steps: read the header byte, read the LEB128
 * size, then take that many payload bytes. Each step gets only the bytes left, so a truncated OBU
 * ends the walk with an error and the OBUs already split are dropped.
 */
#include "vidadedav/pkg/av1/obu_bitstream.h"

namespace av1 {

const vornikerrors::Error ErrNotEnoughBytes = vornikerrors::Error::New("not enough bytes");
const vornikerrors::Error ErrObuSizeNotPresent = vornikerrors::Error::New("OBU size not present");
const vornikerrors::Error ErrForbiddenBitSet = vornikerrors::Error::New("forbidden bit is set");
const vornikerrors::Error ErrExtensionNotSupported =
    vornikerrors::Error::New("extension flag is not supported yet");

vornikerrors::Error OBUHeader::Unmarshal(std::span<const uint8_t> b) {
  if (b.empty()) return ErrNotEnoughBytes;
  if (b[0] & 0x80) return ErrForbiddenBitSet;
  // The top bit is known to be zero here, so the shift alone leaves 0 to 15.
  Type = b[0] >> 3;
  HasSize = (b[0] & 0x02) != 0;
  if (b[0] & 0x04) return ErrExtensionNotSupported;
  return {};
}

std::expected<Leb128, vornikerrors::Error> LEB128Unmarshal(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= b.size()) return std::unexpected(ErrNotEnoughBytes);
    // Low groups come first: 0x80 0x01 gives 0 + (1 << 7) = 128, with length 2.
    v |= static_cast<uint64_t>(b[i] & 0x7F) << (7 * i);
    if ((b[i] & 0x80) == 0) return Leb128{v, i + 1};
  }
  return Leb128{v, 8};
}

std::expected<std::vector<std::vector<uint8_t>>, vornikerrors::Error> BitstreamUnmarshal(
    std::span<const uint8_t> b, bool stripSize) {
  std::vector<std::vector<uint8_t>> obus;
  size_t pos = 0;
  while (true) {
    auto rest = b.subspan(pos);
    OBUHeader h;
    if (auto err = h.Unmarshal(rest)) return std::unexpected(err);
    if (!h.HasSize) return std::unexpected(ErrObuSizeNotPresent);
    auto leb = LEB128Unmarshal(rest.subspan(1));
    if (!leb) return std::unexpected(leb.error());
    uint64_t size = leb->value;
    size_t headLen = 1 + leb->length;
    // headLen bytes were already read from rest, so the subtraction can't wrap. Adding size to
    // headLen instead could overflow for a huge size.
    if (size > rest.size() - headLen) return std::unexpected(ErrNotEnoughBytes);
    size_t total = headLen + static_cast<size_t>(size);
    if (stripSize) {
      std::vector<uint8_t> obu;
      obu.reserve(1 + size);
      obu.push_back(static_cast<uint8_t>(h.Type << 3));
      obu.insert(obu.end(), rest.begin() + headLen, rest.begin() + total);
      obus.push_back(std::move(obu));
    } else {
      obus.emplace_back(rest.begin(), rest.begin() + total);
    }
    pos += total;
    // Tested after an OBU, not before, so empty input reaches Unmarshal and fails with
    // ErrNotEnoughBytes.
    if (pos == b.size()) return obus;
  }
}

}  // namespace av1
