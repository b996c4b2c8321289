#include "internal/conf/duration.h"

#include <array>
#include <cstdint>

namespace conf {
namespace {

// Writes the fraction of v/10^prec (".5", trailing zeros and an empty fraction left out)
// at the end of buf before w; returns the new start and v/10^prec.
std::pair<std::size_t, std::uint64_t> FmtFrac(char* buf, std::size_t w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::int64_t UnitOf(std::string_view u) {
  if (u == "ns") return Duration::kNanosecond;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return Duration::kMicrosecond;
  if (u == "ms") return Duration::kMillisecond;
  if (u == "s") return Duration::kSecond;
  if (u == "m") return Duration::kMinute;
  if (u == "h") return Duration::kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(std::int64_t d) {
  std::array<char, 32> arr{};
  char* buf = arr.data();
  std::size_t w = arr.size();
  std::uint64_t u = static_cast<std::uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = ~u + 1;
  if (u < static_cast<std::uint64_t>(Duration::kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < static_cast<std::uint64_t>(Duration::kMicrosecond)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<std::uint64_t>(Duration::kMillisecond)) {
      prec = 3;
      buf[--w] = '\xB5';  // micro sign U+00B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [nw, nu] = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, nw, nu);
  } else {
    buf[--w] = 's';
    auto [nw, nu] = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, nw, nu % 60);
    u = nu / 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

std::expected<std::int64_t, std::string> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return std::unexpected("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // integer part
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // fraction
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // unit
    std::size_t k = 0;
    for (; k < s.size() && !(s[k] == '.' || IsDigit(s[k])); ++k) {
    }
    if (k == 0) return std::unexpected("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    auto unit = static_cast<std::uint64_t>(UnitOf(u));
    if (unit == 0) return std::unexpected("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return static_cast<std::int64_t>(~d + 1);
  if (d > kMax - 1) return invalid();
  return static_cast<std::int64_t>(d);
}

std::expected<void, std::string> Duration::UnmarshalText(std::string_view text) {
  auto r = ParseDuration(text);
  if (!r) return std::unexpected(r.error());
  ns_ = *r;
  return {};
}

}  // namespace conf
