// Big- and little-endian integers. The readers take a long-enough array: callers check lengths.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vornikerrors/io.h"

namespace bele {

inline uint16_t BeUint16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t BeUint24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t BeUint32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t BeUint64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline double BeFloat64(const uint8_t* p) { return std::bit_cast<double>(BeUint64(p)); }
inline uint32_t LeUint32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void BePutUint16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void BePutUint24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void BePutUint32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void BePutUint64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline void LePutUint32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Writes a fixed-size integer or floating value big-endian; W has Write(span) -> (count, error).
template <class W, class T>
  requires std::is_arithmetic_v<T>
vornikerrors::Error WriteBe(W& w, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  return w.Write(std::span<const uint8_t>(b, sizeof(T))).second;
}

// One read of n bytes; a short read without an error gives the bytes with the end-of-stream
// error. R has Read(span) -> (count, error).
template <class R>
std::pair<std::vector<uint8_t>, vornikerrors::Error> ReadBytes(R& r, size_t n) {
  std::vector<uint8_t> b(n);
  auto [got, err] = r.Read(std::span<uint8_t>(b));
  if (err) return {{}, err};
  if (got < n) return {std::move(b), vornikerrors::ErrEOF};
  return {std::move(b), {}};
}

template <class R>
std::pair<uint32_t, vornikerrors::Error> ReadBeUint32(R& r) {
  auto [b, err] = ReadBytes(r, 4);
  if (err) return {0, err};
  return {BeUint32(b.data()), {}};
}
template <class R>
std::pair<uint64_t, vornikerrors::Error> ReadBeUint64(R& r) {
  auto [b, err] = ReadBytes(r, 8);
  if (err) return {0, err};
  return {BeUint64(b.data()), {}};
}

}  // namespace bele
