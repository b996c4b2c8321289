// The account-name rule: letters, digits, symbols and "_"; no white space, no punctuation.
#include <cstdint>
#include <string>

#include "lib/plugin/core/user/core.h"

namespace user {
namespace {

// One code point from s at i (advancing i); invalid bytes come out as U+FFFD, one byte each.
std::uint32_t Decode(const std::string& s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return ++i, 0xFFFD;
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return ++i, 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  i += n;
  return cp;
}

bool IsSpace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The punctuation categories (Pc, Pd, Ps, Pe, Pi, Pf, Po) of the scripts names are written in.
bool IsPunct(std::uint32_t c) {
  if (c < 0x80) {
    switch (c) {
      case '!': case '"': case '#': case '%': case '&': case '\'': case '(': case ')': case '*': case ',': case '-':
      case '.': case '/': case ':': case ';': case '?': case '@': case '[': case '\\': case ']': case '_': case '{':
      case '}': return true;
      default: return false;
    }
  }
  auto in = [c](std::uint32_t a, std::uint32_t b) { return c >= a && c <= b; };
  return c == 0xA1 || c == 0xA7 || c == 0xAB || c == 0xB6 || c == 0xB7 || c == 0xBB || c == 0xBF || c == 0x37E ||
         c == 0x387 || in(0x55A, 0x55F) || c == 0x589 || c == 0x58A || in(0x2010, 0x2027) || in(0x2030, 0x2043) ||
         in(0x2045, 0x2051) || in(0x2053, 0x205E) || c == 0x207D || c == 0x207E || c == 0x208D || c == 0x208E ||
         in(0x2308, 0x230B) || c == 0x2329 || c == 0x232A || in(0x2768, 0x2775) || in(0x27E6, 0x27EF) ||
         in(0x2E00, 0x2E2E) || in(0x2E30, 0x2E4F) || in(0x3001, 0x3003) || in(0x3008, 0x3011) || in(0x3014, 0x301F) ||
         c == 0x3030 || c == 0x303D || c == 0x30A0 || c == 0x30FB || in(0xFE10, 0xFE19) || in(0xFE30, 0xFE52) ||
         in(0xFE54, 0xFE61) || c == 0xFE63 || c == 0xFE68 || c == 0xFE6A || c == 0xFE6B || in(0xFF01, 0xFF03) ||
         in(0xFF05, 0xFF0A) || in(0xFF0C, 0xFF0F) || c == 0xFF1A || c == 0xFF1B || c == 0xFF1F || c == 0xFF20 ||
         in(0xFF3B, 0xFF3D) || c == 0xFF3F || c == 0xFF5B || c == 0xFF5D || in(0xFF5F, 0xFF65);
}

std::string TrimSpace(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  // Leading white space.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (!IsSpace(Decode(s, i))) {
      begin = at;
      break;
    }
    begin = i;
  }
  // Trailing: walk forward remembering where the last non-space ended.
  std::size_t last = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (!IsSpace(Decode(s, i))) last = i;
  }
  end = last;
  return s.substr(begin, end - begin);
}

}  // namespace

std::expected<std::string, web::Error> CheckName(const std::string& raw) {
  std::string name = TrimSpace(raw);
  if (name.empty()) return std::unexpected(web::ErrBadRequest.Msg("名称必填"));
  for (std::size_t i = 0; i < name.size();) {
    std::size_t at = i;
    std::uint32_t c = Decode(name, i);
    if (c == '_') continue;
    if (IsSpace(c) || IsPunct(c))
      return std::unexpected(web::ErrBadRequest.Msg("名称不能包含特殊字符")
                                 .With("name[" + name + "] contain[" + name.substr(at, i - at) + "]"));
  }
  return name;
}

}  // namespace user
