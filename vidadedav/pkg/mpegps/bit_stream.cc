/*
 * Keeps a cursor of whole bytes plus 0 to 7 bits over a borrowed view; GetBits does the reading
 * for the peek, single-bit and Exp-Golomb calls. GetBits and GetBytes check their range before
 * they move the cursor, whereas SkipBits and UnRead move it with no check. The free functions at
 * the end keep no state: they search a span for 00 00 01 and take the NAL type from the byte
 * behind it.
 */
#include "vidadedav/pkg/mpegps/bit_stream.h"

#include <cstring>
#include <stdexcept>

namespace mpegps {

namespace {
[[noreturn]] void OutOfRange() { throw std::out_of_range("OUT OF RANGE"); }
}  // namespace

uint64_t BitStream::GetBits(int n) {
  const int size = static_cast<int>(bits_.size());
  if (bytesOffset_ >= size) OutOfRange();
  // The bits fit in the current byte: at bit offset 3 of 0xAB, n = 2 shifts right by 3 and masks
  // with 3, which gives 1.
  if (n <= 8 - bitsOffset_) {
    uint64_t v = (bits_[bytesOffset_] >> (8 - bitsOffset_ - n)) & ((1u << n) - 1);
    bitsOffset_ += n;
    if (bitsOffset_ == 8) {
      ++bytesOffset_;
      bitsOffset_ = 0;
    }
    return v;
  }
  // Check the whole span first so that a failed read moves nothing.
  int lastBit = bytesOffset_ * 8 + bitsOffset_ + n;  // exclusive
  if ((lastBit + 7) / 8 > size) OutOfRange();
  int left = 8 - bitsOffset_;
  uint64_t v = bits_[bytesOffset_] & ((1u << left) - 1);
  ++bytesOffset_;
  bitsOffset_ = 0;
  int want = n - left;
  while (want >= 8) {
    v = (v << 8) | bits_[bytesOffset_++];
    want -= 8;
  }
  if (want > 0) {
    v = (v << want) | (bits_[bytesOffset_] >> (8 - want));
    bitsOffset_ = want;
  }
  return v;
}

uint8_t BitStream::GetBit() {
  if (static_cast<size_t>(bytesOffset_) >= bits_.size()) OutOfRange();
  return static_cast<uint8_t>(GetBits(1));
}

// A peek: the bits are read and the cursor is wound back, so a peek past the end throws just as a
// read does.
uint64_t BitStream::NextBits(int n) {
  uint64_t v = GetBits(n);
  UnRead(n);
  return v;
}

std::vector<uint8_t> BitStream::GetBytes(size_t n) {
  if (static_cast<size_t>(bytesOffset_) > bits_.size() || bits_.size() - bytesOffset_ < n) OutOfRange();
  if (bitsOffset_ != 0) throw std::logic_error("invaild operation");
  std::vector<uint8_t> out(bits_.begin() + bytesOffset_, bits_.begin() + bytesOffset_ + n);
  bytesOffset_ += static_cast<int>(n);
  return out;
}

// The zeros before the first 1 tell how many bits follow it: 00111 has two zeros, then reads 11,
// so 3 + 4 - 1 = 6.
uint64_t BitStream::ReadUE() {
  int zeros = 0;
  while (GetBit() == 0) ++zeros;
  if (zeros == 0) return 0;
  // A shift by 64 would be undefined.
  if (zeros >= 64) OutOfRange();
  return GetBits(zeros) + (uint64_t{1} << zeros) - 1;
}

// Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2.
int64_t BitStream::ReadSE() {
  uint64_t k = ReadUE();
  if (k & 1) return static_cast<int64_t>((k + 1) / 2);
  return -static_cast<int64_t>(k / 2);
}

void BitStream::SkipBits(int n) {
  int pos = bytesOffset_ * 8 + bitsOffset_ + n;
  bytesOffset_ = pos / 8;
  bitsOffset_ = pos % 8;
}

void BitStream::UnRead(int n) {
  int d = n - bitsOffset_;
  if (d <= 0) {
    bitsOffset_ -= n;
    return;
  }
  // From byte 2, bit 3, undoing 13 bits gives d = 10: one whole byte back, then 2 bits into the
  // byte before, which ends at byte 0, bit 6.
  bytesOffset_ -= d / 8;
  bitsOffset_ = 0;
  int r = d % 8;
  if (r > 0) {
    --bytesOffset_;
    bitsOffset_ = 8 - r;
  }
}

std::pair<int, int> FindStartCode(std::span<const uint8_t> data, size_t from) {
  const size_t n = data.size();
  size_t i = from;
  // memchr on the 0x01 keeps long payloads fast; the two zeros are checked behind it.
  while (i + 2 < n) {
    const void* hit = std::memchr(data.data() + i + 2, 0x01, n - i - 2);
    if (hit == nullptr) break;
    size_t one = static_cast<const uint8_t*>(hit) - data.data();
    if (data[one - 1] == 0 && data[one - 2] == 0) {
      size_t pos = one - 2;
      if (pos > from && data[pos - 1] == 0) return {static_cast<int>(pos - 1), 4};
      return {static_cast<int>(pos), 3};
    }
    // The next search starts at i + 2, the byte just after the rejected 0x01.
    i = one - 1;
  }
  return {-1, 3};
}

namespace {
int NaluHeaderIndex(std::span<const uint8_t> data) {
  auto [p, n] = FindStartCode(data, 0);
  return p + n;
}
}  // namespace

int H264NaluType(std::span<const uint8_t> data) {
  int q = NaluHeaderIndex(data);
  if (q >= static_cast<int>(data.size())) return 0;
  return data[q] & 0x1F;
}

int H265NaluType(std::span<const uint8_t> data) {
  int q = NaluHeaderIndex(data);
  if (q >= static_cast<int>(data.size())) return 0;
  // The type sits in the six bits below the top one: 0x40 gives 32.
  return (data[q] >> 1) & 0x3F;
}

}  // namespace mpegps
