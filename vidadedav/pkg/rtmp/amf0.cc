/*
 * Decodes AMF0 bytes into typed values and appends values in the same form to a byte vector. A
 * reader returns the value with n, the bytes it used, so a caller can step on to the next one. The
 * container readers walk their input with a position that ReadValue advances, and ReadValue calls
 * back into them one level deeper for nested containers. ObjectPairArray keeps the pairs in wire
 * order, duplicates included, and its lookups scan from the front.
 */
#include "vidadedav/pkg/rtmp/amf0.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtmp {

namespace {

constexpr uint8_t kObjectEnd[3] = {0x00, 0x00, 0x09};

// The default argument is evaluated at the call site, so the error carries the location of the
// reader that failed, not of this helper.
Error TooShort(std::source_location loc = std::source_location::current()) {
  return vornikerrors::Wrap(ErrAmfTooShort, loc);
}
Error InvalidType(uint8_t b) {
  return Error::WithCause(fmt::format("{}. b={}", ErrAmfInvalidType.Text(), b), ErrAmfInvalidType);
}
// Needs pos <= b.size(), or the unsigned subtraction would wrap. The readers keep to this by
// advancing only over bytes they have checked.
bool IsObjectEnd(std::span<const uint8_t> b, size_t pos) {
  return b.size() - pos >= 3 && std::memcmp(b.data() + pos, kObjectEnd, 3) == 0;
}

std::string ValueText(const Amf0Value& v);

// One property value inside an object or array, appended to pairs under key.
Error ReadValue(std::span<const uint8_t> b, size_t& pos, std::string key, ObjectPairArray& pairs, int depth) {
  if (pos >= b.size()) return TooShort();
  auto rest = b.subspan(pos);
  uint8_t vt = rest[0];
  // On error pos and pairs stay untouched; otherwise pos moves past the value and the pair is
  // stored. It moves key out, so it may run once per call.
  auto put = [&](auto r) -> Error {
    if (r.err) return r.err;
    pos += r.n;
    pairs.push_back(ObjectPair{std::move(key), Amf0Value(std::move(r.value))});
    return {};
  };
  switch (vt) {
    case Amf0TypeMarkerNumber: return put(amf0::ReadNumber(rest));
    case Amf0TypeMarkerBoolean: return put(amf0::ReadBoolean(rest));
    case Amf0TypeMarkerString: {
      auto r = amf0::ReadStringWithoutType(rest.subspan(1));
      if (r.err) return r.err;
      r.n += 1;
      return put(std::move(r));
    }
    case Amf0TypeMarkerObject: return put(amf0::ReadObject(rest, depth + 1));
    case Amf0TypeMarkerEcmaArray: return put(amf0::ReadArray(rest, depth + 1));
    case Amf0TypeMarkerStrictArray: return put(amf0::ReadStrictArray(rest, depth + 1));
    case Amf0TypeMarkerNull:
    case Amf0TypeMarkerUndefined:
    // A bare marker with no body: the key is consumed but no pair is added, so to Find the
    // property looks absent.
    case Amf0TypeMarkerUnsupported: pos += 1; return {};
    // An unknown marker gives no length to skip by, so the whole container is refused. LongString
    // lands here too, although ReadString accepts it.
    default:
      if (Log().Enabled(vorniklog::LevelError)) {
        Log().Errorf("unknown type. vt={}, hex={}, {}", vt, base::HexDumpPrefix(b, 4096), base::HexDumpPrefix(rest, 4096));
      }
      return InvalidType(vt);
  }
}

// Calls itself for nested arrays. Pairs a = 1.0 and b = true give [{Key:a Value:1} {Key:b
// Value:true}].
std::string ValueText(const Amf0Value& v) {
  struct V {
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(const ObjectPairArray& o) const {
      std::string s = "[";
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) s += " ";
        s += fmt::format("{{Key:{} Value:{}}}", o[i].Key, ValueText(o[i].Value));
      }
      return s + "]";
    }
  };
  return std::visit(V{}, v);
}

}  // namespace

const ObjectPair* ObjectPairArray::Find(std::string_view key) const {
  for (const auto& p : *this)
    if (p.Key == key) return &p;
  return nullptr;
}

std::pair<std::string, Error> ObjectPairArray::FindString(std::string_view key) const {
  // A pair with the key but another type does not end the search.
  for (const auto& p : *this)
    if (p.Key == key)
      if (auto* s = std::get_if<std::string>(&p.Value)) return {*s, {}};
  return {"", ErrAmfNotExist};
}

// Fractions are cut towards zero, so 5.9 gives 5. As -1 can also be a stored value, a caller must
// check the error to tell them apart.
std::pair<int64_t, Error> ObjectPairArray::FindNumber(std::string_view key) const {
  for (const auto& p : *this) {
    if (p.Key != key) continue;
    if (auto* d = std::get_if<double>(&p.Value)) {
      // Out-of-range doubles would make the conversion undefined.
      if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return {-1, ErrAmfNotExist};
      return {static_cast<int64_t>(*d), {}};
    }
    if (auto* i = std::get_if<int64_t>(&p.Value)) return {*i, {}};
  }
  return {-1, ErrAmfNotExist};
}

std::string ObjectPairArray::DebugString() const {
  std::string s;
  for (const auto& p : *this) s += fmt::format("{}: {}\n", p.Key, ValueText(p.Value));
  return s;
}

Amf0Result<std::string> amf0::ReadStringWithoutType(std::span<const uint8_t> b) {
  if (b.size() < 2) return {.err = TooShort()};
  size_t l = bele::BeUint16(b.data());
  if (l > b.size() - 2) return {.err = TooShort()};
  return {std::string(reinterpret_cast<const char*>(b.data() + 2), l), 2 + l, {}};
}

Amf0Result<std::string> amf0::ReadLongStringWithoutType(std::span<const uint8_t> b) {
  if (b.size() < 4) return {.err = TooShort()};
  size_t l = bele::BeUint32(b.data());
  if (l > b.size() - 4) return {.err = TooShort()};
  return {std::string(reinterpret_cast<const char*>(b.data() + 4), l), 4 + l, {}};
}

Amf0Result<std::string> amf0::ReadString(std::span<const uint8_t> b) {
  if (b.size() < 1) return {.err = TooShort()};
  Amf0Result<std::string> r;
  if (b[0] == Amf0TypeMarkerString) r = ReadStringWithoutType(b.subspan(1));
  else if (b[0] == Amf0TypeMarkerLongString) r = ReadLongStringWithoutType(b.subspan(1));
  else return {.err = InvalidType(b[0])};
  // Adds the marker the inner readers never saw: 02 00 03 'a' 'b' 'c' gives 5 + 1 = 6.
  if (!r.err) r.n += 1;
  return r;
}

Amf0Result<double> amf0::ReadNumber(std::span<const uint8_t> b) {
  if (b.size() < 9) return {.err = TooShort()};
  if (b[0] != Amf0TypeMarkerNumber) return {.err = InvalidType(b[0])};
  return {bele::BeFloat64(b.data() + 1), 9, {}};
}

Amf0Result<bool> amf0::ReadBoolean(std::span<const uint8_t> b) {
  if (b.size() < 2) return {.err = TooShort()};
  if (b[0] != Amf0TypeMarkerBoolean) return {.err = InvalidType(b[0])};
  return {b[1] != 0, 2, {}};
}

Amf0Result<bool> amf0::ReadNull(std::span<const uint8_t> b) {
  if (b.size() < 1) return {.err = TooShort()};
  if (b[0] != Amf0TypeMarkerNull) return {.err = InvalidType(b[0])};
  return {false, 1, {}};
}

Amf0Result<ObjectPairArray> amf0::ReadObject(std::span<const uint8_t> b, int depth) {
  if (b.size() < 1) return {.err = TooShort()};
  if (b[0] != Amf0TypeMarkerObject) return {.err = InvalidType(b[0])};
  // The outermost container has depth 0 by default, so a limit of 32 accepts 33 nested levels and
  // refuses the 34th.
  if (depth > kAmf0MaxDepth) return {.err = vornikerrors::Wrap(ErrAmfTooDeep)};
  ObjectPairArray out;
  size_t pos = 1;
  for (;;) {
    // Must come before the key read: the end bytes also parse as an empty key, whose value marker
    // 09 ReadValue would refuse.
    if (IsObjectEnd(b, pos)) return {std::move(out), pos + 3, {}};
    auto k = ReadStringWithoutType(b.subspan(pos));
    if (k.err) return {.err = k.err};
    pos += k.n;
    if (auto err = ReadValue(b, pos, std::move(k.value), out, depth)) return {.err = err};
  }
}

Amf0Result<ObjectPairArray> amf0::ReadArray(std::span<const uint8_t> b, int depth) {
  if (b.size() < 5) return {.err = TooShort()};
  if (b[0] != Amf0TypeMarkerEcmaArray) return {.err = InvalidType(b[0])};
  if (depth > kAmf0MaxDepth) return {.err = vornikerrors::Wrap(ErrAmfTooDeep)};
  uint32_t count = bele::BeUint32(b.data() + 1);
  ObjectPairArray out;  // the count is not trusted for reserving
  size_t pos = 5;
  // Each entry takes at least three bytes, a key length and a marker, so a count that is too high
  // fails when the input runs out. Null entries use up a turn without adding a pair.
  for (uint32_t i = 0; i < count; ++i) {
    auto k = ReadStringWithoutType(b.subspan(pos));
    if (k.err) return {.err = k.err};
    pos += k.n;
    if (auto err = ReadValue(b, pos, std::move(k.value), out, depth)) return {.err = err};
  }
  // The end bytes are optional here; without them n covers just the counted entries.
  if (IsObjectEnd(b, pos)) pos += 3;
  else Log().Warn("amf ReadArray without suffix Amf0TypeMarkerObjectEndBytes.");
  return {std::move(out), pos, {}};
}

Amf0Result<ObjectPairArray> amf0::ReadStrictArray(std::span<const uint8_t> b, int depth) {
  if (b.size() < 5) return {.err = TooShort()};
  if (b[0] != Amf0TypeMarkerStrictArray) return {.err = InvalidType(b[0])};
  if (depth > kAmf0MaxDepth) return {.err = vornikerrors::Wrap(ErrAmfTooDeep)};
  uint32_t count = bele::BeUint32(b.data() + 1);
  ObjectPairArray out;
  size_t pos = 5;
  for (uint32_t i = 0; i < count; ++i) {
    // Elements have no key on the wire, so each is stored under an empty one. Null elements leave
    // no gap, so later ones sit at a lower index.
    if (auto err = ReadValue(b, pos, std::string(), out, depth)) return {.err = err};
  }
  return {std::move(out), pos, {}};
}

Amf0Result<ObjectPairArray> amf0::ReadObjectOrArray(std::span<const uint8_t> b, int depth) {
  if (b.size() < 1) return {.err = TooShort()};
  if (b[0] == Amf0TypeMarkerObject) return ReadObject(b, depth);
  if (b[0] == Amf0TypeMarkerEcmaArray) return ReadArray(b, depth);
  return {.err = InvalidType(b[0])};
}

void amf0::WriteNumber(std::vector<uint8_t>& w, double v) {
  uint8_t b[9];
  b[0] = Amf0TypeMarkerNumber;
  bele::BePutUint64(b + 1, std::bit_cast<uint64_t>(v));
  w.insert(w.end(), b, b + 9);
}

void amf0::WriteString(std::vector<uint8_t>& w, std::string_view s) {
  uint8_t b[5];
  // 65535 is the largest length the 16-bit form holds; from 65536 on the length takes 32 bits.
  if (s.size() <= 0xFFFF) {
    b[0] = Amf0TypeMarkerString;
    bele::BePutUint16(b + 1, static_cast<uint16_t>(s.size()));
    w.insert(w.end(), b, b + 3);
  } else {
    b[0] = Amf0TypeMarkerLongString;
    bele::BePutUint32(b + 1, static_cast<uint32_t>(s.size()));
    w.insert(w.end(), b, b + 5);
  }
  w.insert(w.end(), s.begin(), s.end());
}

void amf0::WriteBoolean(std::vector<uint8_t>& w, bool v) {
  w.push_back(Amf0TypeMarkerBoolean);
  w.push_back(v ? 1 : 0);
}

void amf0::WriteObject(std::vector<uint8_t>& w, const ObjectPairArray& opa) {
  w.push_back(Amf0TypeMarkerObject);
  for (size_t i = 0; i < opa.size(); ++i) {
    const auto& p = opa[i];
    // Keys have no long form, so a longer one is cut at 65535 bytes and the written length still
    // matches the bytes that follow.
    size_t kl = std::min<size_t>(p.Key.size(), 0xFFFF);
    uint8_t b[2];
    bele::BePutUint16(b, static_cast<uint16_t>(kl));
    w.insert(w.end(), b, b + 2);
    w.insert(w.end(), p.Key.begin(), p.Key.begin() + kl);
    // Integers go out as doubles, exact up to 2^53. A nested ObjectPairArray matches no branch and
    // reaches Panicf.
    if (auto* s = std::get_if<std::string>(&p.Value)) WriteString(w, *s);
    else if (auto* d = std::get_if<double>(&p.Value)) WriteNumber(w, *d);
    else if (auto* x = std::get_if<bool>(&p.Value)) WriteBoolean(w, *x);
    else if (auto* n = std::get_if<int64_t>(&p.Value)) WriteNumber(w, static_cast<double>(*n));
    else Log().Panicf("unknown value type. i={}, v={}", i, ValueText(p.Value));
  }
  w.insert(w.end(), kObjectEnd, kObjectEnd + 3);
}

}  // namespace rtmp
