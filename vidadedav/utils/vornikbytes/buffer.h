// A growable byte buffer with separate read and write positions, for zero-copy parsing:
// views handed out stay valid until the next operation that grows or moves the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vidadedav/utils/vornikerrors/error.h"

namespace vornikbytes {

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t initial);
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  size_t Len() const { return wpos_ - rpos_; }
  size_t Cap() const { return cap_; }
  std::span<uint8_t> Bytes() { return {core_ + rpos_, Len()}; }
  std::span<const uint8_t> Bytes() const { return {core_ + rpos_, Len()}; }
  std::span<uint8_t> Peek(size_t n) { return {core_ + rpos_, n < Len() ? n : Len()}; }
  void Skip(size_t n);
  std::pair<size_t, vornikerrors::Error> Read(std::span<uint8_t> dst);
  size_t Write(std::span<const uint8_t> b);
  size_t WriteString(std::string_view s) { return Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  void Grow(size_t n);
  std::span<uint8_t> WritableBytes() { return {core_ + wpos_, cap_ - wpos_}; }
  std::span<uint8_t> ReserveBytes(size_t n) {
    Grow(n);
    return {core_ + wpos_, n};
  }
  void Flush(size_t n);
  void Truncate(size_t n);
  void Reset() { rpos_ = wpos_ = 0; }
  void ResetAndFree();
  std::string String() const { return {reinterpret_cast<const char*>(core_ + rpos_), Len()}; }
  std::string DebugString() const;

  // For tests and debug texts.
  size_t ReadPos() const { return rpos_; }
  size_t WritePos() const { return wpos_; }

  friend Buffer NewBufferRefBytes(std::span<uint8_t> b);

 private:
  std::unique_ptr<uint8_t[]> owned_;
  uint8_t* core_ = nullptr;  // owned_.get() or the caller's bytes
  size_t cap_ = 0;
  size_t rpos_ = 0;
  size_t wpos_ = 0;
};

inline Buffer NewBuffer(size_t initial) { return Buffer(initial); }
// A buffer over the caller's bytes (no copy): they become writable space.
Buffer NewBufferRefBytes(std::span<uint8_t> b);

// The first n bytes, or all of them when there are fewer.
inline std::span<const uint8_t> Prefix(std::span<const uint8_t> b, size_t n) { return b.first(n < b.size() ? n : b.size()); }

}  // namespace vornikbytes
