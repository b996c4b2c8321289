/*
 * Moves the reader over runs longer than one field, keeping the byte index, bit offset and
 * remaining count in step.
 */
#include "vidadedav/utils/vornikbits/bit_reader.h"

namespace vornikbits {

const vornikerrors::Error ErrVornikBits = vornikerrors::Error::New("vornikbits: fxxk");

vornikerrors::Error BitReader::SkipBits(size_t n) {
  if (!Reserve(n)) return err_;
  // From bit 3, skipping 15 gives 18: two whole bytes forward, then bit 2.
  size_t total = bitpos_ + n;
  idx_ += total / 8;
  bitpos_ = static_cast<unsigned>(total % 8);
  return {};
}

Result<std::vector<uint8_t>> BitReader::ReadBytes(size_t n) {
  // On a byte boundary the run is reserved as a whole, so failure consumes nothing.
  if (bitpos_ == 0) {
    if (n > SIZE_MAX / 8 || !Reserve(n * 8)) return {{}, err_};
    std::vector<uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(idx_),
                             data_.begin() + static_cast<std::ptrdiff_t>(idx_ + n));
    idx_ += n;
    return {std::move(out), {}};
  }
  std::vector<uint8_t> out;
  // Capped by what is left, so a huge n cannot force a huge allocation.
  out.reserve(n < remaining_ / 8 ? n : remaining_ / 8);
  for (size_t i = 0; i < n; ++i) {
    auto r = ReadBits8(8);
    // Bytes read before the failure are returned and stay consumed.
    if (r.err) return {std::move(out), r.err};
    out.push_back(r.value);
  }
  return {std::move(out), {}};
}

}  // namespace vornikbits
