// Splitting an AV1 low-overhead bitstream into its OBUs, and reading an OBU header.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace av1 {

extern const vornikerrors::Error ErrNotEnoughBytes;        // "not enough bytes"
extern const vornikerrors::Error ErrObuSizeNotPresent;     // "OBU size not present"
extern const vornikerrors::Error ErrForbiddenBitSet;       // "forbidden bit is set"
extern const vornikerrors::Error ErrExtensionNotSupported; // "extension flag is not supported yet"

inline constexpr uint8_t kObuTypeSequenceHeader = 1;

struct OBUHeader {
  uint8_t Type = 0;  // 0..15
  bool HasSize = false;

  vornikerrors::Error Unmarshal(std::span<const uint8_t> b);
};

struct Leb128 {
  uint64_t value;
  size_t length;  // bytes read
};
// LEB128 of at most 8 bytes; "not enough bytes" when the input ends inside it.
std::expected<Leb128, vornikerrors::Error> LEB128Unmarshal(std::span<const uint8_t> b);

// Walks the OBUs one after another (each must carry its size field). With stripSize each
// returned OBU is a one-byte header (type << 3) followed by its payload; without it each is
// the bytes of header, size field and payload as in the input.
std::expected<std::vector<std::vector<uint8_t>>, vornikerrors::Error> BitstreamUnmarshal(
    std::span<const uint8_t> b, bool stripSize);

}  // namespace av1
