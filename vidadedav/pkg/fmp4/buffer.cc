/*
 * Stores bytes behind a movable write position and builds nested boxes on top. mp4Writer keeps the
 * start offsets of open boxes on a stack, writes a zero size first and seeks back to fill it in
 * when the box closes. This relies on the position never passing the end of the bytes.
 */
#include "vidadedav/pkg/fmp4/buffer.h"

#include <cstring>

namespace fmp4 {

const Error ErrNegativePosition = Error::New("negative position");
const Error ErrUnimplemented = Error::New("unimplemented");

// Splits the input into a part that overwrites and a part that is appended. With 4 bytes held and
// the position at 2, writing 3 bytes overwrites two, appends one and ends at 5. The input must not
// view this buffer's own bytes, as the insert may reallocate them.
size_t Buffer::Write(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t pos = static_cast<size_t>(pos_);
  size_t over = 0;
  if (pos < b_.size()) {
    over = std::min(b.size(), b_.size() - pos);
    std::memcpy(b_.data() + pos, b.data(), over);
  }
  b_.insert(b_.end(), b.begin() + over, b.end());
  pos_ += static_cast<int64_t>(b.size());
  return b.size();
}

// A negative target fails before anything changes; an unknown whence goes to 0.
std::expected<int64_t, Error> Buffer::Seek(int64_t offset, int whence) {
  int64_t np = 0;
  switch (whence) {
    case kSeekStart: np = offset; break;
    case kSeekCurrent: np = pos_ + offset; break;
    case kSeekEnd: np = static_cast<int64_t>(b_.size()) + offset; break;
    default: np = 0; break;
  }
  if (np < 0) return std::unexpected(ErrNegativePosition);
  // Growing here keeps the position within the bytes, which lets Write append at the end without
  // leaving a gap.
  if (static_cast<size_t>(np) > b_.size()) b_.resize(static_cast<size_t>(np), 0);
  pos_ = np;
  return np;
}

// The type must have four characters, or the header would come out short.
int64_t mp4Writer::StartBox(std::string_view type) {
  int64_t off = w_.Pos();
  open_.push_back(off);
  U32(0);
  Str(type.substr(0, 4));
  return off;
}

// Closes the innermost open box, and does nothing if there is none. The size includes the 8-byte
// header.
void mp4Writer::EndBox() {
  if (open_.empty()) return;
  int64_t start = open_.back();
  open_.pop_back();
  PatchU32(start, static_cast<uint32_t>(w_.Pos() - start));
}

void mp4Writer::U16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  w_.Write(b);
}
void mp4Writer::U24(uint32_t v) {
  uint8_t b[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  w_.Write(b);
}
void mp4Writer::U32(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v)};
  w_.Write(b);
}
void mp4Writer::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}
void mp4Writer::Zeros(size_t n) {
  static const uint8_t z[64] = {};
  while (n > 0) {
    // Goes out in blocks of up to 64 bytes: 150 zeros become 64, 64 and 22.
    size_t k = std::min(n, sizeof z);
    w_.Write({z, k});
    n -= k;
  }
}

void mp4Writer::PatchU32(int64_t offset, uint32_t v) {
  // Writing the value moves the position to offset + 4, so the old one is saved to let later
  // writes go on at the end.
  int64_t back = w_.Pos();
  (void)w_.Seek(offset, kSeekStart);
  U32(v);
  (void)w_.Seek(back, kSeekStart);
}

}  // namespace fmp4
