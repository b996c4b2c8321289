// The stream server's levelled logger. Handles are cheap (a prefix list plus the shared core);
// every handle derived from one logger writes through the same core, file and lock.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "vidadedav/utils/mock/clock.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vornikreflect/reflect.h"

namespace vorniklog {

enum Level : uint8_t {
  LevelTrace = 0,
  LevelDebug = 1,
  LevelInfo = 2,
  LevelWarn = 3,
  LevelError = 4,
  LevelFatal = 5,
  LevelPanic = 6,
  LevelLogNothing = 7,
};

enum AssertBehavior : uint8_t {
  AssertError = 1,
  AssertFatal = 2,
  AssertPanic = 3,
};

std::string_view ReadableString(Level l);
std::string_view ReadableString(AssertBehavior b);

// The text with the value of every "vaz_secret=" (also written "vaz_secret%3D", inside an
// encoded address) replaced by "***": a query, a URL, a stream id or a whole log line. Every
// line the logger writes passes through it, whatever protocol wrote it.
std::string RedactSecrets(std::string_view text);

// The "log" section of the stream server's configuration.
struct Option {
  ::vorniklog::Level Level = LevelDebug;
  std::string Filename;
  bool IsToStdout = true;
  bool IsRotateDaily = false;
  bool IsRotateHourly = false;
  bool ShortFileFlag = true;
  bool TimestampFlag = true;
  bool TimestampWithMsFlag = true;
  bool LevelFlag = true;
  int64_t BuffSize = 65536;
  ::vorniklog::AssertBehavior AssertBehavior = AssertError;
  // Called with every finished line (valid only during the call), under the core's lock.
  std::function<void(::vorniklog::Level, std::span<const uint8_t>)> HookBackendOutFn;
};

using ModOption = std::function<void(Option&)>;

// Invalid settings at Init.
extern const vornikerrors::Error ErrLog;  // "vornik.log:fxxk"

// What Panic and a panicking assertion throw: the formatted text is the failure value.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A format string that also records where it was written.
template <class... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatWithLocation(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};
template <class... Args>
using FmtLoc = FormatWithLocation<std::type_identity_t<Args>...>;

// Text form of an assertion operand.
template <class T>
std::string AssertText(const T& v) {
  if constexpr (std::is_null_pointer_v<T>) return "<nil>";
  else if constexpr (fmt::is_formattable<T>::value) return fmt::format("{}", v);
  else if constexpr (std::is_pointer_v<T>) return v ? fmt::format("{}", static_cast<const void*>(v)) : "<nil>";
  else return "<value>";
}

namespace detail {
struct Core;
}

class Logger {
 public:
  Logger();  // a logger with its own core and default settings

  // Resets the shared settings to the defaults, applies the options and opens the file.
  vornikerrors::Error Init(std::initializer_list<ModOption> opts = {});
  vornikerrors::Error Init(const std::vector<ModOption>& opts);

  Logger WithPrefix(std::string prefix) const;
  std::string Prefix() const;
  Option GetOption() const;
  void SetLevel(Level l);
  bool Enabled(Level l) const;
  void Sync();
  // Writes the buffered file lines out (no commit to the device); for the process's exit.
  void Flush();

  // The common path of every writing operation.
  void Out(Level level, std::string_view text, std::source_location loc = std::source_location::current());
  void Output(std::string_view text, std::source_location loc = std::source_location::current()) {
    Out(LevelInfo, text, loc);
  }

#define VORNIKLOG_LEVEL_FUNCS(Name, Lvl)                                                            \
  template <class... Args>                                                                         \
  void Name##f(FmtLoc<Args...> f, Args&&... args) {                                                \
    if (Enabled(Lvl)) Out(Lvl, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);            \
  }                                                                                                \
  void Name(std::string_view text, std::source_location loc = std::source_location::current()) {  \
    Out(Lvl, text, loc);                                                                           \
  }
  VORNIKLOG_LEVEL_FUNCS(Trace, LevelTrace)
  VORNIKLOG_LEVEL_FUNCS(Debug, LevelDebug)
  VORNIKLOG_LEVEL_FUNCS(Info, LevelInfo)
  VORNIKLOG_LEVEL_FUNCS(Print, LevelInfo)
  VORNIKLOG_LEVEL_FUNCS(Warn, LevelWarn)
  VORNIKLOG_LEVEL_FUNCS(Error, LevelError)
#undef VORNIKLOG_LEVEL_FUNCS
  void Println(std::string_view text, std::source_location loc = std::source_location::current()) {
    Out(LevelInfo, text, loc);
  }

  // Writes at fatal level, then ends the process with exit status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(FmtLoc<Args...> f, Args&&... args) {
    FatalText(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  [[noreturn]] void Fatal(std::string_view text, std::source_location loc = std::source_location::current()) {
    FatalText(text, loc);
  }
  [[noreturn]] void Fatalln(std::string_view text, std::source_location loc = std::source_location::current()) {
    FatalText(text, loc);
  }
  // Writes at panic level, then throws PanicError with the text.
  template <class... Args>
  [[noreturn]] void Panicf(FmtLoc<Args...> f, Args&&... args) {
    PanicText(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  [[noreturn]] void Panic(std::string_view text, std::source_location loc = std::source_location::current()) {
    PanicText(text, loc);
  }
  [[noreturn]] void Panicln(std::string_view text, std::source_location loc = std::source_location::current()) {
    PanicText(text, loc);
  }

  // Deep-compares the values; a mismatch is logged (and may end the process or throw).
  template <class E, class A>
  void Assert(const E& expected, const A& actual, std::initializer_list<std::string_view> extras = {},
              std::source_location loc = std::source_location::current()) {
    if (vornikreflect::Equal(expected, actual)) return;
    std::string msg;
    if (extras.size() == 0) {
      msg = fmt::format("assert failed. excepted={}, but actual={}", AssertText(expected), AssertText(actual));
    } else {
      msg = fmt::format("assert failed. excepted={}, but actual={}, extInfo={}", AssertText(expected),
                        AssertText(actual), fmt::format("[{}]", fmt::join(extras, " ")));
    }
    AssertFailed(msg, loc);
  }

 private:
  Logger(std::vector<std::string> prefixs, std::shared_ptr<detail::Core> core)
      : prefixs_(std::move(prefixs)), core_(std::move(core)) {}
  [[noreturn]] void FatalText(std::string_view text, std::source_location loc);
  [[noreturn]] void PanicText(std::string_view text, std::source_location loc);
  void AssertFailed(const std::string& msg, std::source_location loc);
  void ArmFlush();  // under the core's lock: buffered lines reach the file soon without a next line

  std::vector<std::string> prefixs_;
  std::shared_ptr<detail::Core> core_;
};

// A new logger with its own core; the error of Init when the options are bad.
std::pair<Logger, vornikerrors::Error> New(std::initializer_list<ModOption> opts = {});

// The process-wide default logger; the stream server's handles derive from it.
Logger& DefaultLogger();

// The clock read for the time of each line (replaceable so rotation can be tested).
void SetClock(mock::Clock* c);  // nullptr: the standard clock
mock::Clock& GetClock();

template <class... Args>
void Debugf(FmtLoc<Args...> f, Args&&... args) {
  if (DefaultLogger().Enabled(LevelDebug))
    DefaultLogger().Out(LevelDebug, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <class... Args>
void Infof(FmtLoc<Args...> f, Args&&... args) {
  if (DefaultLogger().Enabled(LevelInfo))
    DefaultLogger().Out(LevelInfo, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <class... Args>
void Warnf(FmtLoc<Args...> f, Args&&... args) {
  if (DefaultLogger().Enabled(LevelWarn))
    DefaultLogger().Out(LevelWarn, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <class... Args>
void Errorf(FmtLoc<Args...> f, Args&&... args) {
  if (DefaultLogger().Enabled(LevelError))
    DefaultLogger().Out(LevelError, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
inline void Error(std::string_view text, std::source_location loc = std::source_location::current()) {
  DefaultLogger().Out(LevelError, text, loc);
}
template <class E, class A>
void Assert(const E& expected, const A& actual, std::initializer_list<std::string_view> extras = {},
            std::source_location loc = std::source_location::current()) {
  DefaultLogger().Assert(expected, actual, extras, loc);
}
inline Logger WithPrefix(std::string prefix) { return DefaultLogger().WithPrefix(std::move(prefix)); }

}  // namespace vorniklog

OMB_REFLECT(vorniklog::Option,
            OMB_FIELD(vorniklog::Option, Level, "Level", R"(json:"level")"),
            OMB_FIELD(vorniklog::Option, Filename, "Filename", R"(json:"filename")"),
            OMB_FIELD(vorniklog::Option, IsToStdout, "IsToStdout", R"(json:"is_to_stdout")"),
            OMB_FIELD(vorniklog::Option, IsRotateDaily, "IsRotateDaily", R"(json:"is_rotate_daily")"),
            OMB_FIELD(vorniklog::Option, IsRotateHourly, "IsRotateHourly", R"(json:"is_rotate_hourly")"),
            OMB_FIELD(vorniklog::Option, ShortFileFlag, "ShortFileFlag", R"(json:"short_file_flag")"),
            OMB_FIELD(vorniklog::Option, TimestampFlag, "TimestampFlag", R"(json:"timestamp_flag")"),
            OMB_FIELD(vorniklog::Option, TimestampWithMsFlag, "TimestampWithMsFlag", R"(json:"timestamp_with_ms_flag")"),
            OMB_FIELD(vorniklog::Option, LevelFlag, "LevelFlag", R"(json:"level_flag")"),
            OMB_FIELD(vorniklog::Option, BuffSize, "BuffSize", R"(json:"buff_size")"),
            OMB_FIELD(vorniklog::Option, AssertBehavior, "AssertBehavior", R"(json:"assert_behavior")"));
