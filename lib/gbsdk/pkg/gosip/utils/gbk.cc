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
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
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

std::expected<std::string, std::string> Utf8ToGbk(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  auto& rev = Reverse();
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, n] = NextUtf8(utf8, i);
    if (!n) return std::unexpected("invalid UTF-8 at byte " + std::to_string(i));
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      auto it = std::lower_bound(rev.begin(), rev.end(), std::pair<uint16_t, uint16_t>(cp, 0));
      if (cp > 0xFFFF || it == rev.end() || it->first != cp)
        return std::unexpected("encoding: rune not supported by encoding at byte " + std::to_string(i));
      out += static_cast<char>(it->second >> 8);
      out += static_cast<char>(it->second & 0xFF);
    }
    i += n;
  }
  return out;
}

std::expected<std::string, std::string> GbkToUtf8(std::string_view gbk) {
  std::string out;
  out.reserve(gbk.size() * 3 / 2);
  for (size_t i = 0; i < gbk.size();) {
    auto b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b < 0x81 || b > 0xFE || i + 1 >= gbk.size()) return std::unexpected("invalid GBK at byte " + std::to_string(i));
    auto t = static_cast<unsigned char>(gbk[i + 1]);
    uint16_t cp = t >= 0x40 && t <= 0xFE ? kGbkTable[(b - 0x81) * 191 + (t - 0x40)] : 0;
    if (!cp) return std::unexpected("invalid GBK at byte " + std::to_string(i));
    PutUtf8(out, cp);
    i += 2;
  }
  return out;
}

std::expected<std::string, std::string> UTF8ToGB2312(std::string_view utf8) {
  auto r = Utf8ToGbk(utf8);
  if (!r) return std::unexpected("failed to convert to GB18030: " + r.error());
  return r;
}

}  // namespace utils
