// The AMF0 subset that RTMP commands and data messages use, and ObjectPairArray, the ordered
// key-value record objects decode into. Reads take the bytes from the marker on and report
// how many they consumed; writes append to a byte vector.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vidadedav/pkg/rtmp/errors.h"

namespace rtmp {

inline constexpr uint8_t Amf0TypeMarkerNumber = 0x00;
inline constexpr uint8_t Amf0TypeMarkerBoolean = 0x01;
inline constexpr uint8_t Amf0TypeMarkerString = 0x02;
inline constexpr uint8_t Amf0TypeMarkerObject = 0x03;
inline constexpr uint8_t Amf0TypeMarkerNull = 0x05;
inline constexpr uint8_t Amf0TypeMarkerUndefined = 0x06;
inline constexpr uint8_t Amf0TypeMarkerEcmaArray = 0x08;
inline constexpr uint8_t Amf0TypeMarkerObjectEnd = 0x09;
inline constexpr uint8_t Amf0TypeMarkerStrictArray = 0x0A;
inline constexpr uint8_t Amf0TypeMarkerLongString = 0x0C;
inline constexpr uint8_t Amf0TypeMarkerUnsupported = 0x0D;
// Objects and arrays nested deeper than this are refused (each level costs stack).
inline constexpr int kAmf0MaxDepth = 32;

struct ObjectPair;

class ObjectPairArray : public std::vector<ObjectPair> {
 public:
  // The value of the first pair with the key, or nullptr.
  const struct ObjectPair* Find(std::string_view key) const;
  // The first string (or number) under the key; ErrAmfNotExist with "" (or -1) when none.
  std::pair<std::string, Error> FindString(std::string_view key) const;
  std::pair<int64_t, Error> FindNumber(std::string_view key) const;
  std::string DebugString() const;
};

// Decoded values are double, bool, string or a nested ObjectPairArray; int64_t is only
// written (as a Number).
using Amf0Value = std::variant<double, bool, std::string, ObjectPairArray, int64_t>;

struct ObjectPair {
  std::string Key;
  Amf0Value Value;
};

template <class T>
struct Amf0Result {
  T value{};
  size_t n = 0;
  Error err;
};

struct amf0 {
  static Amf0Result<std::string> ReadStringWithoutType(std::span<const uint8_t> b);
  static Amf0Result<std::string> ReadLongStringWithoutType(std::span<const uint8_t> b);
  static Amf0Result<std::string> ReadString(std::span<const uint8_t> b);
  static Amf0Result<double> ReadNumber(std::span<const uint8_t> b);
  static Amf0Result<bool> ReadBoolean(std::span<const uint8_t> b);
  static Amf0Result<bool> ReadNull(std::span<const uint8_t> b);
  static Amf0Result<ObjectPairArray> ReadObject(std::span<const uint8_t> b, int depth = 0);
  static Amf0Result<ObjectPairArray> ReadArray(std::span<const uint8_t> b, int depth = 0);
  static Amf0Result<ObjectPairArray> ReadStrictArray(std::span<const uint8_t> b, int depth = 0);
  static Amf0Result<ObjectPairArray> ReadObjectOrArray(std::span<const uint8_t> b, int depth = 0);

  static void WriteNumber(std::vector<uint8_t>& w, double v);
  static void WriteString(std::vector<uint8_t>& w, std::string_view s);
  static void WriteBoolean(std::vector<uint8_t>& w, bool v);
  static void WriteNull(std::vector<uint8_t>& w) { w.push_back(Amf0TypeMarkerNull); }
  static void WriteObject(std::vector<uint8_t>& w, const ObjectPairArray& opa);
};

}  // namespace rtmp
