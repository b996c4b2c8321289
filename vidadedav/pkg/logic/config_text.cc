/*
 * Turns configuration text into booleans, numbers and lists, and loads whole files into memory.
 * The parsers answer malformed or out-of-range text with nullopt, while the file reader returns
 * the system's message for the failing call. Both integer parsers strip the sign themselves and
 * share Magnitude, so they accept the same digits and differ in sign and range. No state is kept
 * between calls.
 */
#include "vidadedav/pkg/logic/config_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <cstdlib>

#include "lib/pkg/web/jsonx.h"

namespace logic {

bool EqualFold(std::string_view a, std::string_view b) { return jsonx::detail::EqualFold(a, b); }

std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace {
// Takes no sign: from_chars rejects one for an unsigned type, so "+-5" and "0x-5" both fail. A
// lone "0x" stays in base 10 and fails at the x.
std::optional<std::uint64_t> Magnitude(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first foreign character, so "12ab" would pass as 12 without the end
  // check.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::int64_t> ParseIntText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = Magnitude(s);
  if (!m) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (neg) {
    if (*m > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64 form, so it is mapped directly
    // instead of being cast and negated.
    return *m == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(*m);
  }
  if (*m > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*m);
}

std::optional<std::uint64_t> ParseUintText(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return Magnitude(s);
}

std::optional<double> ParseFloatText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise.
  std::string z(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  // The loop would turn empty input into one empty element; "a," still gives "a" and "".
  if (s.empty()) return out;
  while (true) {
    auto c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

namespace {
// The pieces point into s, so its characters must outlive them.
std::vector<std::string_view> SplitAt(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto c = s.find(sep);
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + sep.size());
  }
  return out;
}
std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// The whole file, or the reason it cannot be read.
std::expected<std::string, std::string> ReadFileText(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is taken before close, which may change errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string JoinTrimmedLines(std::string_view text) {
  auto lines = SplitAt(text, "\n");
  if (lines.size() == 1) lines = SplitAt(text, "\r\n");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Blank lines still add their space: "a\n\nb" becomes "a", two spaces, "b".
    if (i) out += ' ';
    out += Trim(lines[i]);
  }
  return out;
}

}  // namespace logic
