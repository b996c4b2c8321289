// Bit fields most-significant bit first. A failed read is sticky, so a parser may run a
// sequence of reads and test the error once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace vornikbits {

extern const vornikerrors::Error ErrVornikBits;  // "vornikbits: fxxk"

template <class T>
struct Result {
  T value;
  vornikerrors::Error err;
};

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data), remaining_(data.size() * 8) {}

  Result<uint8_t> ReadBits8(unsigned n) { return Narrow<uint8_t>(n, 8); }
  Result<uint16_t> ReadBits16(unsigned n) { return Narrow<uint16_t>(n, 16); }
  Result<uint32_t> ReadBits32(unsigned n) { return Narrow<uint32_t>(n, 32); }
  Result<uint64_t> ReadBits64(unsigned n) { return Narrow<uint64_t>(n, 64); }
  Result<bool> ReadBit() {
    auto r = ReadBits8(1);
    return {r.value != 0, r.err};
  }
  vornikerrors::Error SkipBits(size_t n);
  Result<std::vector<uint8_t>> ReadBytes(size_t n);
  // The sticky error, if a read failed.
  const vornikerrors::Error& Err() const { return err_; }
  size_t RemainingBits() const { return remaining_; }

 private:
  template <class T>
  Result<T> Narrow(unsigned n, unsigned width) {
    if (n > width) {
      if (!err_) err_ = ErrVornikBits;
      return {0, err_};
    }
    auto r = Read(n);
    return {static_cast<T>(r.value), r.err};
  }
  bool Reserve(size_t n) {
    if (err_) return false;
    if (n > remaining_) {
      err_ = ErrVornikBits;
      return false;
    }
    remaining_ -= n;
    return true;
  }
  Result<uint64_t> Read(unsigned n) {
    if (!Reserve(n)) return {0, err_};
    uint64_t v = 0;
    while (n > 0) {
      unsigned avail = 8 - bitpos_;
      unsigned take = n < avail ? n : avail;
      unsigned cur = data_[idx_];
      v = (v << take) | ((cur >> (avail - take)) & ((1u << take) - 1));
      bitpos_ += take;
      n -= take;
      if (bitpos_ == 8) {
        bitpos_ = 0;
        ++idx_;
      }
    }
    return {v, {}};
  }

  std::span<const uint8_t> data_;
  size_t remaining_;
  size_t idx_ = 0;
  unsigned bitpos_ = 0;  // 0 is the most significant bit
  vornikerrors::Error err_;
};

inline BitReader NewBitReader(std::span<const uint8_t> data) { return BitReader(data); }

// Sets or clears bits in place in a caller-sized array; never grows it.
class BitWriter {
 public:
  explicit BitWriter(std::span<uint8_t> out) : out_(out) {}
  void WriteBit(bool b) {
    uint8_t mask = static_cast<uint8_t>(0x80u >> bitpos_);
    if (b) out_[idx_] |= mask;
    else out_[idx_] &= static_cast<uint8_t>(~mask);
    if (++bitpos_ == 8) {
      bitpos_ = 0;
      ++idx_;
    }
  }
  void WriteBits8(unsigned n, uint8_t v) { WriteBits(n, v); }
  void WriteBits16(unsigned n, uint16_t v) { WriteBits(n, v); }

 private:
  void WriteBits(unsigned n, uint32_t v) {
    for (unsigned i = n; i > 0; --i) WriteBit(((v >> (i - 1)) & 1u) != 0);
  }
  std::span<uint8_t> out_;
  size_t idx_ = 0;
  unsigned bitpos_ = 0;
};

}  // namespace vornikbits
