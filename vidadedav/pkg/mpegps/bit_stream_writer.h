// Most-significant-bit-first writer that grows its zero-filled buffer as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mpegps {

// Owns the buffer, whose size may run ahead of the cursor that marks the end of the written data.
// A span from Bits() points into it, and a later put can reallocate it.
class BitStreamWriter {
 public:
  BitStreamWriter() = default;
  // Writing starts at byte 0 of the given buffer, which should be zero-filled.
  explicit BitStreamWriter(std::vector<uint8_t> buf) : bits_(std::move(buf)) {}

  // Writes the low n bits of v, highest first, for n from 1 to 64.
  void PutUint64(uint64_t v, int n);
  void PutUint8(uint8_t v, int n) { PutUint64(v, n); }
  void PutUint16(uint16_t v, int n) { PutUint64(v, n); }
  void PutUint32(uint32_t v, int n) { PutUint64(v, n); }
  void PutByte(uint8_t v);
  // Both need a byte boundary; false (error "bsw.bitsoffset > 0") otherwise.
  bool PutBytes(std::span<const uint8_t> v);
  bool PutRepetValue(uint8_t v, size_t count);
  // Patches a byte in place without moving the cursor; an index outside the buffer throws
  // std::out_of_range.
  void SetByte(uint8_t v, size_t index) { bits_.at(index) = v; }
  void SetUint16(uint16_t v, size_t index) {
    bits_.at(index) = static_cast<uint8_t>(v >> 8);
    bits_.at(index + 1) = static_cast<uint8_t>(v);
  }
  void Markdot() {
    bitsmark_ = bitsoffset_;
    bytemark_ = byteoffset_;
  }
  // Counts bits since Markdot(), or since the start if no mark was set.
  int DistanceFromMarkDot() const { return (byteoffset_ - bytemark_) * 8 + bitsoffset_ - bitsmark_; }
  int ByteOffset() const { return byteoffset_; }
  int BitOffset() const { return bitsoffset_; }
  std::span<const uint8_t> Bits() const;
  void FillRemainData(uint8_t v);
  void Reset();

  static constexpr const char* kErrNotAligned = "bsw.bitsoffset > 0";

 private:
  void Grow(size_t nbits);

  std::vector<uint8_t> bits_;
  int byteoffset_ = 0;
  int bitsoffset_ = 0;
  int bitsmark_ = 0;
  int bytemark_ = 0;
};

}  // namespace mpegps
