// Walking the NAL units of an Annex-B buffer (start codes) and of a length-prefixed buffer
// (4-byte big-endian lengths, as inside RTMP video messages). The NAL units handed to the
// visitor are views into the caller's buffer; nothing is allocated per NAL unit.
#pragma once

#include <cstdint>
#include <cstring>
#include <source_location>
#include <span>
#include <utility>
#include <vector>

#include "vidadedav/pkg/avc/errors.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace avc {

using vornikerrors::Error;

namespace detail {

struct StartCode {
  size_t zeros;  // index of the first zero of the start code
  size_t after;  // index of the first byte after its 01
};

// The first start code (two or more zeros, then 01) at or after `from`; zeros before `from`
// do not count.
inline bool FindStartCode(std::span<const uint8_t> b, size_t from, StartCode* sc) {
  const uint8_t* base = b.data();
  size_t n = b.size();
  size_t i = from + 2;
  while (i < n) {
    const void* p = std::memchr(base + i, 0x01, n - i);
    if (!p) return false;
    i = static_cast<size_t>(static_cast<const uint8_t*>(p) - base);
    if (base[i - 1] == 0 && base[i - 2] == 0) {
      size_t z = i - 2;
      while (z > from && base[z - 1] == 0) --z;
      *sc = {z, i + 1};
      return true;
    }
    ++i;
  }
  return false;
}

Error ErrShortBufferWrapped(std::source_location loc = std::source_location::current());
Error ErrAvcWrapped(std::source_location loc = std::source_location::current());
void WarnZeroLength(std::span<const uint8_t> whole);

}  // namespace detail

// Calls visit(std::span<const uint8_t>) for every NAL unit behind a start code.
template <class Visitor>
Error IterateNaluAnnexb(std::span<const uint8_t> b, Visitor&& visit) {
  if (b.data() == nullptr) return detail::ErrShortBufferWrapped();
  detail::StartCode sc;
  if (!detail::FindStartCode(b, 0, &sc)) {
    visit(b);
    return detail::ErrAvcWrapped();
  }
  size_t cur = sc.after;
  for (;;) {
    if (!detail::FindStartCode(b, cur, &sc)) {
      if (cur >= b.size()) return detail::ErrAvcWrapped();
      visit(b.subspan(cur));
      return Error();
    }
    if (sc.zeros == cur) return detail::ErrAvcWrapped();
    visit(b.subspan(cur, sc.zeros - cur));
    cur = sc.after;
  }
}

// Calls visit(std::span<const uint8_t>) for every NAL unit behind a 4-byte length.
template <class Visitor>
Error IterateNaluAvcc(std::span<const uint8_t> b, Visitor&& visit) {
  if (b.data() == nullptr) return detail::ErrShortBufferWrapped();
  size_t i = 0;
  const size_t n = b.size();
  for (;;) {
    if (n - i <= 4) return detail::ErrShortBufferWrapped();
    uint64_t len = (uint64_t{b[i]} << 24) | (uint64_t{b[i + 1]} << 16) | (uint64_t{b[i + 2]} << 8) | b[i + 3];
    uint64_t end = i + 4 + len;
    if (end < n) {
      if (len == 0) {
        detail::WarnZeroLength(b);
      } else {
        visit(b.subspan(i + 4, len));
      }
      i = static_cast<size_t>(end);
    } else if (end == n) {
      visit(b.subspan(i + 4, len));
      return Error();
    } else {
      visit(b.subspan(i + 4));
      return detail::ErrShortBufferWrapped();
    }
  }
}

using NaluList = std::vector<std::span<const uint8_t>>;

// The NAL units found, together with the walker's error (the list holds what came before it).
std::pair<NaluList, Error> SplitNaluAnnexb(std::span<const uint8_t> b);
std::pair<NaluList, Error> SplitNaluAvcc(std::span<const uint8_t> b);

}  // namespace avc
