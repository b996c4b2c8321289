// The application's logger: JSON lines into time-rotated files in the log folder (and on
// standard output in debug output), a process-wide level, sampling, and a crash file.
//
//   auto [log, close_crash] = logger::SetupSlog({.dir = "./logs", .level = "info", ...});
//   log.Info("日志初始化成功");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/pkg/logger/slog.h"

namespace logger {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// ---- process-wide level: -1 debug, 0 info, 1 warn, 2 error (3 dpanic, 4 panic, 5 fatal) ----
// Lower-cased text: "debug" -1, "warn" 1, "error" 2, anything else 0.
void SetLevel(std::string_view text);
void SetLevelValue(int level);
int LevelValue();
// "debug", "info", "warn", "error", "dpanic", "panic" or "fatal".
std::string_view LevelText();
// The level of an entry on that scale (below info: debug; info..warn: info; ...).
int LevelOf(slog::Level l);
std::string_view LevelName(slog::Level l);

// A sink for finished lines (each ends with a line break).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

struct RotateOptions {
  std::string dir;
  std::chrono::nanoseconds max_age{0};        // below 1: 7 days
  std::chrono::nanoseconds rotation_time{0};  // below 1: 12 hours
  std::int64_t rotation_size = 0;             // bytes; below 1: 10 MiB
  Clock now;                                  // empty: the system clock
};

// Files named after the start of their slot (%Y%m%d_%H_%M_%S.log, local time), continued
// as ".1", ".2", ... past the size limit; files older than max_age are removed after each
// switch (guarded by "<new file>_lock").
class RotateLog final : public Writer {
 public:
  explicit RotateLog(RotateOptions o);
  ~RotateLog() override;
  void Write(std::string_view line) override;
  // The file in use ("" before the first write).
  std::string CurrentFile() const;
  // Waits until the clean-ups started so far have ended (tests).
  void WaitCleanups();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<RotateLog> rotatelog(std::string dir, std::chrono::nanoseconds max_age,
                                     std::chrono::nanoseconds rotation_time, std::int64_t rotation_size);

struct JSONOptions {
  bool debug_output = false;  // also standard output, with the caller
  Clock now;                  // empty: the entry's own time
  Writer* stdout_writer = nullptr;  // tests: where "standard output" goes
};

// JSON-line handler over w (and standard output in debug output), at the process-wide
// level, with sampling: per level and message, 5 entries per second, then every 5th.
std::shared_ptr<slog::Handler> NewJSONLogger(std::shared_ptr<Writer> w, JSONOptions o = {});

struct TextOptions {
  slog::Level level = slog::Level::kInfo;  // entries below it are dropped
  std::string prefix;                      // written as "[prefix] " before the message
  Clock now;                               // empty: the entry's own time
};

// Plain text lines over w: "2006-01-02 15:04:05.000 INFO [prefix] message key=value ...",
// with its own level (not the process-wide one) and no sampling.
std::shared_ptr<slog::Handler> NewTextLogger(std::shared_ptr<Writer> w, TextOptions o = {});
// Appends the entry's text form: the message, then " key=value" per attribute (texts as they
// are, other values in their JSON form).
void AppendText(std::string& out, std::string_view msg, std::span<const slog::Attr> attrs);
// Standard error, each line in one write.
std::shared_ptr<Writer> StderrWriter();

struct SetupOptions {
  std::string dir;
  std::string service_id;
  std::string service_version;
  bool debug = false;
  std::chrono::nanoseconds max_age{0};
  std::chrono::nanoseconds rotation_time{0};
  std::int64_t rotation_size = 0;
  std::string level;
};

// Builds the logger, makes it the default and opens dir/crash.log (0600) as the crash output
// for fatal signals and uncaught exceptions. The function closes the crash file.
std::pair<slog::Logger, std::function<void()>> SetupSlog(const SetupOptions& o);

// Installs the handlers that write a crash report (signal or exception, with a backtrace)
// to fd and to standard error; fd < 0 stops writing to a file. Idempotent.
void SetCrashOutput(int fd);

// Creates dir and its missing parents with mode (less the umask); existing folders keep theirs.
void MkdirAll(const std::string& dir, unsigned mode);

// Local time as "2006-01-02 15:04:05.000".
std::string FormatTS(std::chrono::system_clock::time_point t);

}  // namespace logger
