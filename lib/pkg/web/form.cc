#include "lib/pkg/web/form.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace web::form {

namespace {
std::string Quoted(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}
std::string Syntax(std::string_view fn, std::string_view s) {
  return "strconv." + std::string(fn) + ": parsing " + Quoted(s) + ": invalid syntax";
}
std::string Range(std::string_view fn, std::string_view s) {
  return "strconv." + std::string(fn) + ": parsing " + Quoted(s) + ": value out of range";
}
}  // namespace

std::optional<std::string> ParseInt(std::string_view s, int bits, std::int64_t& out) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) neg = d[0] == '-', d.remove_prefix(1);
  if (d.empty()) return Syntax("ParseInt", s);
  std::uint64_t u = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), u);
  if (r.ec == std::errc::invalid_argument || r.ptr != d.data() + d.size()) return Syntax("ParseInt", s);
  std::uint64_t lim = std::uint64_t(1) << (bits - 1);
  if (r.ec == std::errc::result_out_of_range || (!neg && u >= lim) || (neg && u > lim)) return Range("ParseInt", s);
  out = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  return std::nullopt;
}

std::optional<std::string> ParseUint(std::string_view s, int bits, std::uint64_t& out) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '-') return Syntax("ParseUint", s);
  std::uint64_t u = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), u);
  if (r.ec == std::errc::invalid_argument || r.ptr != d.data() + d.size()) return Syntax("ParseUint", s);
  if (r.ec == std::errc::result_out_of_range || (bits < 64 && u >= (std::uint64_t(1) << bits))) return Range("ParseUint", s);
  out = u;
  return std::nullopt;
}

std::optional<std::string> ParseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, std::nullopt;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, std::nullopt;
  return Syntax("ParseBool", s);
}

std::optional<std::string> ParseFloat(std::string_view s, int bits, double& out) {
  std::string str(s);
  if (str.empty()) return Syntax("ParseFloat", s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(str.c_str(), &end);
  if (end != str.c_str() + str.size()) return Syntax("ParseFloat", s);
  if (errno == ERANGE || (bits == 32 && (v > 3.4028234663852886e38 || v < -3.4028234663852886e38))) return Range("ParseFloat", s);
  out = v;
  return std::nullopt;
}

}  // namespace web::form
