/*
 * Keeps unread bytes between a read and a write position inside one block, with rpos_ <= wpos_ <=
 * cap_. Writing first makes room through Grow, which slides the unread bytes to the front or moves
 * them to a larger block. A caller that fills the space itself reserves it and then reports the
 * count with Flush. Requests beyond the limits are logged and end in a valid state instead of
 * failing.
 */
#include "vidadedav/utils/vornikbytes/buffer.h"

#include <cstring>

#include "vidadedav/utils/vornikerrors/io.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace vornikbytes {

Buffer::Buffer(size_t initial) {
  if (initial > 0) {
    owned_ = std::make_unique_for_overwrite<uint8_t[]>(initial);
    core_ = owned_.get();
    cap_ = initial;
  }
}

// owned_ stays empty, so the caller's bytes must outlive their use here. A Grow that reallocates
// leaves them behind and continues in an owned block.
Buffer NewBufferRefBytes(std::span<uint8_t> b) {
  Buffer buf;
  buf.core_ = b.data();
  buf.cap_ = b.size();
  return buf;
}

void Buffer::Skip(size_t n) {
  if (n > Len()) {
    vorniklog::Warnf("[{}] Buffer::Skip too large. n={}, {}", static_cast<const void*>(this), n, DebugString());
    Reset();
    return;
  }
  rpos_ += n;
  // Once drained, both positions return to 0, making the full capacity writable without a move.
  if (rpos_ == wpos_) Reset();
}

std::pair<size_t, vornikerrors::Error> Buffer::Read(std::span<uint8_t> dst) {
  // Tested before the empty check, so a zero-length read is not taken for end of data.
  if (dst.empty()) return {0, {}};
  if (Len() == 0) return {0, vornikerrors::ErrEOF};
  size_t n = dst.size() < Len() ? dst.size() : Len();
  std::memcpy(dst.data(), core_ + rpos_, n);
  Skip(n);
  return {n, {}};
}

size_t Buffer::Write(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  Grow(b.size());
  std::memcpy(core_ + wpos_, b.data(), b.size());
  wpos_ += b.size();
  return b.size();
}

void Buffer::Grow(size_t n) {
  if (cap_ - wpos_ >= n) return;
  size_t readable = Len();
  // With capacity 128 and 100 unread bytes, a need of 28 is met by moving; 29 reallocates.
  if (cap_ - readable >= n) {
    if (vorniklog::DefaultLogger().Enabled(vorniklog::LevelDebug))
      vorniklog::Debugf("[{}] Buffer::Grow. move, this round need={}, copy={}", static_cast<const void*>(this), n,
                        readable);
    // Source and destination may overlap, which memcpy does not allow.
    std::memmove(core_, core_ + rpos_, readable);
  } else {
    size_t extra;
    if (n <= 128) {
      extra = 128;
    } else if (n >= 1048576) {
      extra = n;
    } else {
      extra = 1;
      while (extra < n) extra <<= 1;
    }
    // The step is sized from the need alone: 100 unread bytes and a need of 200 give 100 + 256 =
    // 356.
    size_t size = readable + extra;
    if (cap_ != 0 && vorniklog::DefaultLogger().Enabled(vorniklog::LevelDebug))
      vorniklog::Debugf("[{}] Buffer::Grow. realloc, this round need={}, copy={}, cap=({} -> {})",
                        static_cast<const void*>(this), extra, readable, cap_, size);
    auto nb = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (readable) std::memcpy(nb.get(), core_ + rpos_, readable);
    // Replaced only after the copy, because core_ may point into the old block.
    owned_ = std::move(nb);
    core_ = owned_.get();
    cap_ = size;
  }
  wpos_ = readable;
  rpos_ = 0;
}

void Buffer::Flush(size_t n) {
  // Compared with the free space, since wpos_ + n could wrap for a huge n.
  if (n > cap_ - wpos_) {
    vorniklog::Warnf("[{}] Buffer::Flush too large. n={}, {}", static_cast<const void*>(this), n, DebugString());
    wpos_ = cap_;
    return;
  }
  wpos_ += n;
}

void Buffer::Truncate(size_t n) {
  if (n > Len()) {
    vorniklog::Warnf("[{}] Buffer::Truncate too large. n={}, {}", static_cast<const void*>(this), n, DebugString());
    Reset();
    return;
  }
  wpos_ -= n;
  if (rpos_ == wpos_) Reset();
}

void Buffer::ResetAndFree() {
  Reset();
  owned_.reset();
  core_ = nullptr;
  cap_ = 0;
}

std::string Buffer::DebugString() const {
  return "len(core)=" + std::to_string(cap_) + ", rpos=" + std::to_string(rpos_) + ", wpos=" + std::to_string(wpos_);
}

}  // namespace vornikbytes
