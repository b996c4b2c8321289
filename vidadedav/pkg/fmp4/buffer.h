// The in-memory seekable sink of the fMP4 writers and the box-writing helper over it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace fmp4 {

using vornikerrors::Error;

extern const Error ErrNegativePosition;  // "negative position"
extern const Error ErrUnimplemented;     // "unimplemented"

inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

// Growable bytes with a write position: writes inside the buffered bytes overwrite them,
// seeking past the end appends zeros.
class Buffer {
 public:
  size_t Write(std::span<const uint8_t> b);
  std::expected<int64_t, Error> Seek(int64_t offset, int whence);
  Error Read(std::span<uint8_t>) { return ErrUnimplemented; }
  void Reset() {
    b_.clear();
    pos_ = 0;
  }
  void Reserve(size_t n) { b_.reserve(n); }

  std::span<const uint8_t> Bytes() const { return b_; }
  size_t Len() const { return b_.size(); }
  int64_t Pos() const { return pos_; }
  // Hands the bytes over and empties the buffer.
  std::vector<uint8_t> Take() {
    pos_ = 0;
    return std::move(b_);
  }

 private:
  std::vector<uint8_t> b_;
  int64_t pos_ = 0;
};

// Writes ISO BMFF boxes into a Buffer: open boxes are patched with their size on close.
class mp4Writer {
 public:
  explicit mp4Writer(Buffer& w) : w_(w) {}

  // Opens a box (size placeholder and type); returns its start offset.
  int64_t StartBox(std::string_view type);
  int64_t StartFullBox(std::string_view type, uint8_t version, uint32_t flags) {
    int64_t off = StartBox(type);
    U32((uint32_t{version} << 24) | (flags & 0xFFFFFF));
    return off;
  }
  void EndBox();
  size_t Depth() const { return open_.size(); }

  void U8(uint8_t v) { w_.Write(std::span<const uint8_t>(&v, 1)); }
  void U16(uint16_t v);
  void U24(uint32_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Zeros(size_t n);
  void Raw(std::span<const uint8_t> b) { w_.Write(b); }
  void Str(std::string_view s) { w_.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  int64_t Pos() const { return w_.Pos(); }
  // Overwrites four bytes at an earlier offset and returns to where writing was.
  void PatchU32(int64_t offset, uint32_t v);

 private:
  Buffer& w_;
  std::vector<int64_t> open_;
};

}  // namespace fmp4
