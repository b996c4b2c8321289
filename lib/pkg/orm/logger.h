// Statement logging of the ORM into the application's structured logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orm {

struct Stmt;

enum class LogLevel { kDebug, kInfo, kWarn, kError };
using LogAttrs = std::vector<std::pair<std::string, std::string>>;
// The application logger as the ORM sees it: level, message, attributes in order.
using LogFunc = std::function<void(LogLevel, std::string_view msg, const LogAttrs& attrs)>;

inline constexpr std::string_view kShortName = "orm";

class Logger {
 public:
  Logger() = default;
  Logger(LogFunc log, bool debug, std::chrono::nanoseconds slow_threshold)
      : log_(std::move(log)), debug_(debug), slow_(slow_threshold) {}

  // One executed statement. Without debug only failed statements are reported; from the
  // threshold on as a "slow sql" warning, below it at debug level (debug mode only).
  // Bound values of secret columns never reach the log.
  void Trace(std::string_view file, std::string_view err, std::chrono::nanoseconds elapsed, std::int64_t rows,
             const Stmt& st) const;
  // A message of the ORM that is not a statement: a warning with "detail".
  void Printf(std::string_view text) const;

  bool debug() const { return debug_; }
  std::chrono::nanoseconds slow_threshold() const { return slow_; }
  explicit operator bool() const { return static_cast<bool>(log_); }

 private:
  LogFunc log_;
  bool debug_ = false;
  std::chrono::nanoseconds slow_{0};
};

// Replaces the values of secret members ("password", "token", ...) in a JSON text; other texts
// come back unchanged.
std::string RedactJsonText(std::string_view s);

}  // namespace orm
