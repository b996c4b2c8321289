// Writes bit fields and Exp-Golomb codes for hand-made parameter sets in the codec tests,
// and inserts emulation-prevention bytes the way an encoder does.
#pragma once

#include <cstdint>
#include <vector>

namespace codectest {

class BitWriter {
 public:
  BitWriter& U(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
    return *this;
  }
  BitWriter& Flag(bool b) { return U(1, b ? 1 : 0); }
  BitWriter& Ue(uint64_t v) {
    uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    U(len, 0);
    return U(len + 1, x);
  }
  BitWriter& Se(int64_t v) { return Ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
  // rbsp_trailing_bits: a 1 and zeros up to the byte boundary.
  BitWriter& Trailing() {
    Bit(1);
    while (n_ % 8) Bit(0);
    return *this;
  }
  BitWriter& AlignZero() {
    while (n_ % 8) Bit(0);
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return out_; }
  // The bytes with 03 inserted after every 00 00 that precedes a byte of 00..03.
  std::vector<uint8_t> Escaped() const {
    std::vector<uint8_t> r;
    int zeros = 0;
    for (uint8_t b : out_) {
      if (zeros >= 2 && b <= 3) {
        r.push_back(3);
        zeros = 0;
      }
      r.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return r;
  }

 private:
  void Bit(uint64_t b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  std::vector<uint8_t> out_;
  size_t n_ = 0;
};

}  // namespace codectest
