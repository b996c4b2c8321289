// Most-significant-bit-first reader over a byte view, and the Annex-B start-code and NAL-type
// helpers that the program-stream demuxer and the GB28181 receiver share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace mpegps {

// Reads bits from the most significant end of each byte. The element decoders check the bytes
// left before they read, so a read past the end is a programming error and throws
// std::out_of_range("OUT OF RANGE").
class BitStream {
 public:
  BitStream() = default;
  explicit BitStream(std::span<const uint8_t> bits) : bits_(bits) {}

  uint64_t GetBits(int n);
  uint8_t Uint8(int n) { return static_cast<uint8_t>(GetBits(n)); }
  uint16_t Uint16(int n) { return static_cast<uint16_t>(GetBits(n)); }
  uint32_t Uint32(int n) { return static_cast<uint32_t>(GetBits(n)); }
  uint8_t GetBit();
  uint64_t NextBits(int n);
  std::vector<uint8_t> GetBytes(size_t n);
  uint64_t ReadUE();
  int64_t ReadSE();

  // Unchecked moves; callers keep them inside the data.
  void SkipBits(int n);
  void UnRead(int n);

  void Markdot() {
    bitsmark_ = bitsOffset_;
    bytemark_ = bytesOffset_;
  }
  int DistanceFromMarkDot() const { return (bytesOffset_ - bytemark_) * 8 + bitsOffset_ - bitsmark_; }
  int RemainBytes() const {
    return static_cast<int>(bits_.size()) - bytesOffset_ - (bitsOffset_ > 0 ? 1 : 0);
  }
  int RemainBits() const { return (static_cast<int>(bits_.size()) - bytesOffset_) * 8 - bitsOffset_; }
  std::span<const uint8_t> RemainData() const {
    size_t off = static_cast<size_t>(bytesOffset_);
    return off >= bits_.size() ? std::span<const uint8_t>{} : bits_.subspan(off);
  }
  std::span<const uint8_t> Bits() const { return bits_; }
  int ByteOffset() const { return bytesOffset_; }
  int BitOffset() const { return bitsOffset_; }
  bool EOS() const { return static_cast<size_t>(bytesOffset_) == bits_.size() && bitsOffset_ == 0; }

  // Byte-aligned helpers for the decoders (same bounds rule as GetBits).
  void SkipBytes(size_t n) { SkipBits(static_cast<int>(n * 8)); }
  // Puts the reader at an absolute byte offset on a byte boundary.
  void SeekByte(int off) {
    bytesOffset_ = off;
    bitsOffset_ = 0;
  }

 private:
  std::span<const uint8_t> bits_;
  int bytesOffset_ = 0;
  int bitsOffset_ = 0;
  int bitsmark_ = 0;
  int bytemark_ = 0;
};

// Where the next start code at or after `from` begins and whether it is 3 or 4 bytes long;
// (-1, 3) when there is none.
std::pair<int, int> FindStartCode(std::span<const uint8_t> data, size_t from);
// The NAL unit type after the first start code; 0 when no byte follows it.
int H264NaluType(std::span<const uint8_t> data);
int H265NaluType(std::span<const uint8_t> data);

}  // namespace mpegps
