// The toolkit's way into the process-wide default structured logger (slog::Default()).
// A sink set here takes the records instead (tests capture them so).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace conc {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// One attribute of a record; the value keeps its JSON kind.
struct LogAttr {
  using Value = std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>>;
  std::string key;
  Value value;

  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, std::int64_t v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, int v) : key(std::move(k)), value(std::int64_t{v}) {}
  LogAttr(std::string k, double v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
};

using LogSink = std::function<void(LogLevel, std::string_view msg, std::span<const LogAttr> attrs)>;

// Installs a sink in place of slog::Default() (an empty function restores it).
void SetDefaultLogSink(LogSink sink);

void DefaultLog(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs = {});
inline void DefaultLog(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  DefaultLog(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
}

}  // namespace conc

namespace slog {
class Logger;
struct Attr;
}

namespace conc {

// Writes one record to the given application logger.
void EmitTo(const slog::Logger& logger, LogLevel level, std::string_view msg, std::span<const LogAttr> attrs);
slog::Attr ToSlog(const LogAttr& a);

// Text of one value as a log line shows it (lists as [a b]).
std::string LogValueText(const LogAttr::Value& v);

}  // namespace conc
