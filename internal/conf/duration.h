// Duration: a signed count of nanoseconds that config.toml and JSON carry as Go-style
// duration text ("1m10s", "100ms", "744h0m0s").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace conf {

// Go's duration text of ns: "0s", "1.5µs", "100ms", "1m10s", "-2h0m0s".
std::string FormatDuration(std::int64_t ns);
// Parses Go's duration text (sign, numbers with fractions and units ns us µs μs ms s m h;
// "0" alone). The error text names the input as Go does: time: invalid duration "x".
std::expected<std::int64_t, std::string> ParseDuration(std::string_view s);

class Duration {
 public:
  static constexpr std::int64_t kNanosecond = 1;
  static constexpr std::int64_t kMicrosecond = 1000;
  static constexpr std::int64_t kMillisecond = 1000 * kMicrosecond;
  static constexpr std::int64_t kSecond = 1000 * kMillisecond;
  static constexpr std::int64_t kMinute = 60 * kSecond;
  static constexpr std::int64_t kHour = 60 * kMinute;

  constexpr Duration() = default;
  constexpr explicit Duration(std::int64_t ns) : ns_(ns) {}
  template <class R, class P>
  constexpr Duration(std::chrono::duration<R, P> d)  // NOLINT: implicit like Go's conversion
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  // The count of nanoseconds.
  constexpr std::int64_t Count() const { return ns_; }
  constexpr std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(ns_); }

  std::string MarshalText() const { return FormatDuration(ns_); }
  // Replaces the value; on error the value is unchanged.
  std::expected<void, std::string> UnmarshalText(std::string_view text);

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  std::int64_t ns_ = 0;
};

}  // namespace conf
