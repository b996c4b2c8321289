#include "lib/gbsdk/pkg/gosip/utils/gbk.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "lib/gbsdk/pkg/gosip/utils/gbk_table.inc"

namespace utils {

namespace {

// Unicode -> GBK pairs sorted by code point, built once from the table.
const std::vector<std::pair<uint16_t, uint16_t>>& Reverse() {
  static const auto rev = [] {
    std::vector<std::pair<uint16_t, uint16_t>> v;
    for (int i = 0; i < 126 * 191; ++i)
      if (kGbkTable[i]) v.emplace_back(kGbkTable[i], static_cast<uint16_t>(((0x81 + i / 191) << 8) | (0x40 + i % 191)));
    for (size_t i = 0; kGbkAliases[i]; i += 2) v.emplace_back(kGbkAliases[i], kGbkAliases[i + 1]);
    std::sort(v.begin(), v.end());
    // several GBK codes may map to one code point: keep the first (lowest) code
    v.erase(std::unique(v.begin(), v.end(), [](auto& a, auto& b) { return a.first == b.first; }), v.end());
    return v;
  }();
  return rev;
}

// Decodes one UTF-8 sequence at s[i]; 0 length when invalid.
std::pair<uint32_t, size_t> NextUtf8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (!n || i + n > s.size()) return {0, 0};
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return {0, 0};
  return {cp, n};
}

void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// GB18030 four-byte codes: the BMP runs of the table, and the supplementary planes linearly
// from 90308130 (linear index 189000).
constexpr uint32_t kSupplementaryBase = 189000;
constexpr size_t kRuns = sizeof kGb18030Runs / sizeof kGb18030Runs[0];

uint32_t FourByteToCp(uint32_t linear) {
  if (linear >= kSupplementaryBase) {
    uint32_t cp = 0x10000 + (linear - kSupplementaryBase);
    return cp <= 0x10FFFF ? cp : 0;
  }
  // the last run that starts at or before the index
  size_t lo = 0, hi = kRuns;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kGb18030Runs[mid][0] <= linear) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return 0;
  const auto& r = kGb18030Runs[lo - 1];
  return linear - r[0] < r[2] ? r[1] + (linear - r[0]) : 0;
}

// The linear index of a code point's four-byte code; false when it has none.
bool CpToFourByte(uint32_t cp, uint32_t& linear) {
  if (cp >= 0x10000) {
    if (cp > 0x10FFFF) return false;
    linear = kSupplementaryBase + (cp - 0x10000);
    return true;
  }
  // the runs by code point (a few codes of the 2005 edition break the order of the index)
  static const auto byCp = [] {
    std::vector<const uint32_t*> v;
    for (size_t i = 0; i < kRuns; ++i) v.push_back(kGb18030Runs[i]);
    std::sort(v.begin(), v.end(), [](auto a, auto b) { return a[1] < b[1]; });
    return v;
  }();
  auto it = std::upper_bound(byCp.begin(), byCp.end(), cp, [](uint32_t c, const uint32_t* r) { return c < r[1]; });
  if (it == byCp.begin()) return false;
  const uint32_t* r = *(it - 1);
  if (cp - r[1] >= r[2]) return false;
  linear = r[0] + (cp - r[1]);
  return true;
}

void PutFourByte(std::string& out, uint32_t linear) {
  out += static_cast<char>(0x81 + linear / 12600);
  out += static_cast<char>(0x30 + linear / 1260 % 10);
  out += static_cast<char>(0x81 + linear / 10 % 126);
  out += static_cast<char>(0x30 + linear % 10);
}

// GBK's two-byte code of a code point, or 0.
uint16_t TwoByte(uint32_t cp) {
  if (cp > 0xFFFF) return 0;
  auto& rev = Reverse();
  auto it = std::lower_bound(rev.begin(), rev.end(), std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(cp), 0));
  return it != rev.end() && it->first == cp ? it->second : 0;
}

// UTF-8 to GBK, or with four instead to GB18030 (its four-byte codes for what GBK lacks).
std::expected<std::string, std::string> Encode(std::string_view utf8, bool four) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, n] = NextUtf8(utf8, i);
    if (!n) return std::unexpected("invalid UTF-8 at byte " + std::to_string(i));
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (auto code = TwoByte(cp)) {
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
    } else if (uint32_t linear = 0; four && CpToFourByte(cp, linear)) {
      PutFourByte(out, linear);
    } else {
      return std::unexpected("encoding: rune not supported by encoding at byte " + std::to_string(i));
    }
    i += n;
  }
  return out;
}

}  // namespace

bool IsUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = NextUtf8(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::expected<std::string, std::string> Utf8ToGbk(std::string_view utf8) { return Encode(utf8, false); }

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// GB18030 to UTF-8. A byte sequence that is no character gives U+FFFD when substituting
// (the lead byte alone when what follows cannot be part of it, the whole code when it has a
// code's shape but names nothing), else the offset of its first byte.
std::expected<std::string, size_t> Decode(std::string_view gbk, bool substitute) {
  std::string out;
  out.reserve(gbk.size() * 3 / 2);
  for (size_t i = 0; i < gbk.size();) {
    auto b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = 1;
    auto t = i + 1 < gbk.size() ? static_cast<unsigned char>(gbk[i + 1]) : 0;
    if (b < 0x81 || b > 0xFE || i + 1 >= gbk.size()) {
      // no lead byte, or one cut off by the end
    } else if (t >= 0x30 && t <= 0x39) {
      // GB18030 four-byte: lead, digit, lead-range byte, digit
      auto b3 = i + 2 < gbk.size() ? static_cast<unsigned char>(gbk[i + 2]) : 0;
      auto b4 = i + 3 < gbk.size() ? static_cast<unsigned char>(gbk[i + 3]) : 0;
      if (b3 >= 0x81 && b3 <= 0xFE && b4 >= 0x30 && b4 <= 0x39) {
        const uint32_t linear = (b - 0x81) * 12600u + (t - 0x30) * 1260u + (b3 - 0x81) * 10u + (b4 - 0x30);
        cp = FourByteToCp(linear);
        n = 4;
      }
    } else if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
      cp = kGbkTable[(b - 0x81) * 191 + (t - 0x40)];
      n = 2;
    }
    if (!cp) {
      if (!substitute) return std::unexpected(i);
      cp = kReplacement;
    }
    PutUtf8(out, cp);
    i += n;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> GbkToUtf8(std::string_view gbk) {
  auto r = Decode(gbk, false);
  if (!r) return std::unexpected("invalid GBK at byte " + std::to_string(r.error()));
  return std::move(*r);
}

std::string GbkToUtf8Substituted(std::string_view gbk) { return *Decode(gbk, true); }

std::expected<std::string, std::string> UTF8ToGB2312(std::string_view utf8) {
  auto r = Encode(utf8, true);
  if (!r) return std::unexpected("failed to convert to GB18030: " + r.error());
  return r;
}

}  // namespace utils
