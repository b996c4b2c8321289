/*
 * Packs values into a byte vector from the top bit down, at a cursor of whole bytes plus 0 to 7
 * bits. The put methods call Grow before they write, and partial bytes are ORed in, so the bytes
 * ahead of the cursor must be zero.
 */
#include "vidadedav/pkg/mpegps/bit_stream_writer.h"

#include <algorithm>
#include <cstring>

namespace mpegps {

void BitStreamWriter::Grow(size_t nbits) {
  size_t freeBits = bits_.size() * 8 - static_cast<size_t>(byteoffset_) * 8 - bitsoffset_;
  if (freeBits >= nbits) return;
  size_t oldLen = bits_.size();
  // Both branches add at least nbits. With 2 bytes held and one free, 12 more bits double the
  // buffer to 4, and 20 more make it 2 + 2 + 1 = 5.
  size_t newLen = oldLen * 8 < nbits ? oldLen + nbits / 8 + 1 : oldLen * 2;
  bits_.resize(newLen, 0);  // zero-filled: writes OR into the bytes ahead
}

void BitStreamWriter::PutUint64(uint64_t v, int n) {
  Grow(static_cast<size_t>(n));
  int k = bitsoffset_;
  if (n <= 8 - k) {
    uint64_t mask = (n == 64) ? ~uint64_t{0} : ((uint64_t{1} << n) - 1);
    bits_[byteoffset_] |= static_cast<uint8_t>((v & mask) << (8 - k - n));
    bitsoffset_ += n;
    if (bitsoffset_ == 8) {
      ++byteoffset_;
      bitsoffset_ = 0;
    }
    return;
  }
  // The top bits of v finish the current byte and left counts what is still to write: at bit 4, n
  // = 12 puts 4 bits here and leaves 8 for one whole byte.
  int left = n - (8 - k);
  bits_[byteoffset_] |= static_cast<uint8_t>((v >> left) & ((1u << (8 - k)) - 1));
  ++byteoffset_;
  while (left >= 8) {
    left -= 8;
    bits_[byteoffset_++] = static_cast<uint8_t>(v >> left);
  }
  bitsoffset_ = 0;
  if (left > 0) {
    bits_[byteoffset_] |= static_cast<uint8_t>((v & ((1u << left) - 1)) << (8 - left));
    bitsoffset_ = left;
  }
}

void BitStreamWriter::PutByte(uint8_t v) {
  Grow(8);
  if (bitsoffset_ == 0) {
    bits_[byteoffset_++] = v;
    return;
  }
  int k = bitsoffset_;
  bits_[byteoffset_] |= static_cast<uint8_t>(v >> k);
  ++byteoffset_;
  // Eight free bits from inside a byte reach into the next one, so Grow(8) guarantees that this
  // byte exists. At bit 4, 0xAB becomes 0x0A and 0xB0.
  bits_[byteoffset_] |= static_cast<uint8_t>(v << (8 - k));
}

bool BitStreamWriter::PutBytes(std::span<const uint8_t> v) {
  if (bitsoffset_ != 0) return false;
  Grow(v.size() * 8);
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!v.empty()) std::memcpy(bits_.data() + byteoffset_, v.data(), v.size());
  byteoffset_ += static_cast<int>(v.size());
  return true;
}

bool BitStreamWriter::PutRepetValue(uint8_t v, size_t count) {
  if (bitsoffset_ != 0) return false;
  Grow(count * 8);
  std::memset(bits_.data() + byteoffset_, v, count);
  byteoffset_ += static_cast<int>(count);
  return true;
}

std::span<const uint8_t> BitStreamWriter::Bits() const {
  if (static_cast<size_t>(byteoffset_) == bits_.size()) return bits_;
  return std::span<const uint8_t>(bits_.data(), static_cast<size_t>(byteoffset_) + (bitsoffset_ > 0 ? 1 : 0));
}

void BitStreamWriter::FillRemainData(uint8_t v) {
  std::fill(bits_.begin() + byteoffset_, bits_.end(), v);
  byteoffset_ = static_cast<int>(bits_.size());
  bitsoffset_ = 0;
}

void BitStreamWriter::Reset() {
  // The size is kept, but the old bits must go because later writes OR into them.
  std::fill(bits_.begin(), bits_.end(), 0);
  byteoffset_ = bitsoffset_ = bitsmark_ = bytemark_ = 0;
}

}  // namespace mpegps
