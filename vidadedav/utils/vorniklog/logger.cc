/*
 * Formats log lines and sends them to the console, a buffered file that can rotate, and an
 * optional hook. Loggers made by WithPrefix share one Core, and with it the options, level, file
 * and buffer, while each keeps its own prefixes. Out does the work: it drops lines below the
 * level, then builds and redacts the line under the Core's mutex and hands the same bytes to each
 * output. File bytes wait in the buffer until it is full, a line of error level or above comes, or
 * a delayed flush runs. Init opens the file, so before it lines go to the console only.
 */
#include "vidadedav/utils/vorniklog/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace vorniklog {

const vornikerrors::Error ErrLog = vornikerrors::Error::New("vornik.log:fxxk");

namespace {

// Indexed by Level, so the order must follow the level values. LevelLogNothing has no entry, and
// Out tests for it before indexing.
constexpr std::string_view kLevelText[] = {"TRACE ", "DEBUG ", " INFO ", " WARN ", "ERROR ", "FATAL ", "PANIC "};
constexpr std::string_view kLevelColored[] = {
    "\033[22;32mTRACE \033[0m", "\033[22;34mDEBUG \033[0m", "\033[22;36m INFO \033[0m", "\033[22;33m WARN \033[0m",
    "\033[22;31mERROR \033[0m", "\033[22;31mFATAL \033[0m", "\033[22;31mPANIC \033[0m"};

// Null selects the standard clock. Atomic because GetClock reads it without a lock.
std::atomic<mock::Clock*> g_clock{nullptr};

constexpr std::string_view kSecretKey = "vaz_secret";

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Ends a value: the next query item, stream-id item, word, quote or bracket.
bool ValueEnd(char c) {
  switch (c) {
    case '&': case ',': case ';': case ' ': case '\t': case '\r': case '\n': case '"': case '\'':
    case ')': case ']': case '}': case '>': case '#': case '|':
      return true;
    default:
      return false;
  }
}

// Redacts s in place from offset from on; false when nothing was there.
bool RedactInPlace(std::string& s, size_t from) {
  // With "?vaz_secret=ab&y=1" the value ends at "&" and the result is "?vaz_secret=***&y=1". In
  // "%3Fvaz_secret%3Dab%26y" the encoded signs do the same work. "my_vaz_secret=ab" stays, as the
  // key there is the tail of a longer name.
  bool changed = false;
  // The replacement touches only bytes after the key, so p still points at it and p + 1 is a valid
  // place to go on from.
  for (size_t p = s.find(kSecretKey, from); p != std::string::npos; p = s.find(kSecretKey, p + 1)) {
    // A key of its own: not the end of a longer name, unless an encoded "?" or "&" is before it.
    bool encodedStart = p >= 3 && s[p - 3] == '%' &&
                        ((s[p - 2] == '3' && (s[p - 1] == 'F' || s[p - 1] == 'f')) || (s[p - 2] == '2' && s[p - 1] == '6'));
    if (p > 0 && KeyChar(s[p - 1]) && !encodedStart) continue;
    size_t v = p + kSecretKey.size();
    if (v < s.size() && s[v] == '=') {
      v += 1;
    } else if (v + 3 <= s.size() && s[v] == '%' && s[v + 1] == '3' && (s[v + 2] == 'D' || s[v + 2] == 'd')) {
      v += 3;
    } else {
      continue;
    }
    size_t e = v;
    while (e < s.size() && !ValueEnd(s[e])) {
      // An encoded "&" ends an encoded query's item too.
      if (s[e] == '%' && e + 2 < s.size() && s[e + 1] == '2' && s[e + 2] == '6') break;
      ++e;
    }
    // A value already replaced does not count as a change, so redacting twice gives the same text.
    if (std::string_view(s).substr(v, e - v) == "***") continue;
    s.replace(v, e - v, "***");
    changed = true;
  }
  return changed;
}

void WriteAll(int fd, const char* p, size_t n) {
  // write may take fewer bytes than asked for, so the loop goes on from where it stopped.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // write errors on the console or the file are ignored
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Pads with zeros on the left: 7 with width 2 gives "07". Digits beyond the width are lost, and
// the width must not exceed the 16 bytes of buf.
void PutDigits(std::string& out, long v, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

struct tm LocalTm(mock::Time t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&s, &tm);
  return tm;
}

vornikerrors::Error SysError(const std::string& what) {
  return vornikerrors::Error::New(what + ": " + std::strerror(errno));
}

}  // namespace

// How long a buffered line may wait for the file: a quiet server (players that only watch)
// writes too little to fill the buffer, and its last lines would never reach the file.
constexpr auto kFlushAfter = std::chrono::seconds(1);

namespace detail {

// State shared by a logger and those derived from it. The methods take no lock themselves: callers
// hold mu. The level is atomic so that it can be tested and set without mu.
struct Core {
  std::mutex mu;
  Option option;
  std::atomic<uint8_t> level{LevelDebug};
  // -1 means that no file is open; Out then leaves out the file step.
  int fd = -1;
  bool console = true;
  // Kept between calls so that each log line reuses the memory of the one before.
  std::string line;
  mock::Time curr_round_time;
  std::vector<char> wbuf;  // the buffered writer in front of the file
  // Bytes of wbuf in use; wbuf.size() itself stays at the full capacity.
  size_t wlen = 0;
  mock::Time oldest_buffered{};  // when the first line now in wbuf was written
  bool flush_armed = false;      // a delayed flush is pending
  mock::Time armed_at{};

  void FlushFile() {
    if (fd >= 0 && wlen > 0) WriteAll(fd, wbuf.data(), wlen);
    wlen = 0;
  }
  void WriteFile(const char* p, size_t n) {
    // Keeps lines in order. With a 4096-byte buffer holding 4000, a line of 200 does not fit in
    // the remaining 96, so the buffer is written out first and the line starts it anew. A line of
    // 4096 or more goes straight to the file.
    if (n > wbuf.size() - wlen) FlushFile();
    if (n >= wbuf.size()) {
      WriteAll(fd, p, n);
      return;
    }
    if (wlen == 0) oldest_buffered = GetClock().Now();
    std::memcpy(wbuf.data() + wlen, p, n);
    wlen += n;
  }
  void ResetWriter() {
    int64_t sz = option.BuffSize <= 0 ? 4096 : option.BuffSize;
    wbuf.assign(static_cast<size_t>(sz), 0);
    wlen = 0;
  }
  void CloseFile() {
    FlushFile();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Returns false when the file could not be reopened (the current line is then dropped).
  bool RotateIfNeeded(mock::Time now) {
    // The backup is named after the round that has ended, not the present one: when hour 9 turns
    // to 10, the hourly name ends in "09". Hourly rotation is tried before daily.
    struct tm n = LocalTm(now), c = LocalTm(curr_round_time);
    std::string backup;
    if (option.IsRotateHourly && n.tm_hour != c.tm_hour) {
      backup = option.Filename + ".";
      PutDigits(backup, c.tm_year + 1900, 4);
      PutDigits(backup, c.tm_mon + 1, 2);
      PutDigits(backup, c.tm_mday, 2);
      PutDigits(backup, c.tm_hour, 2);
    } else if (option.IsRotateDaily && n.tm_mday != c.tm_mday) {
      backup = option.Filename + ".";
      PutDigits(backup, c.tm_year + 1900, 4);
      PutDigits(backup, c.tm_mon + 1, 2);
      PutDigits(backup, c.tm_mday, 2);
    } else {
      return true;
    }
    // Closing flushes the buffer, so lines still waiting land in the file of the round they belong
    // to. It has to come before the new file is opened.
    CloseFile();
    int nfd;
    if (::rename(option.Filename.c_str(), backup.c_str()) == 0) {
      nfd = ::open(option.Filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
      // The rename failed and the file may still hold earlier lines, so this open appends where
      // the one above truncates.
      nfd = ::open(option.Filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (nfd < 0) {
      std::string msg = fmt::format(
          "reopen error. err={}, fp=<nil>, filename={}, backupName={}, now={}, curr={}", std::strerror(errno),
          option.Filename, backup, std::chrono::system_clock::to_time_t(now),
          std::chrono::system_clock::to_time_t(curr_round_time));
      WriteAll(2, msg.data(), msg.size());
      // CloseFile has left fd at -1, so later lines skip the file until another Init opens one.
      return false;
    }
    fd = nfd;
    ResetWriter();
    curr_round_time = now;
    return true;
  }
};

}  // namespace detail

std::string_view ReadableString(Level l) {
  static constexpr std::string_view names[] = {"LevelTrace", "LevelDebug", "LevelInfo",  "LevelWarn",
                                               "LevelError", "LevelFatal", "LevelPanic", "LevelLogNothing"};
  return l < 8 ? names[l] : "unknown";
}

std::string_view ReadableString(AssertBehavior b) {
  switch (b) {
    case AssertError: return "AssertError";
    case AssertFatal: return "AssertFatal";
    case AssertPanic: return "AssertPanic";
  }
  return "unknown";
}

void SetClock(mock::Clock* c) { g_clock.store(c); }
mock::Clock& GetClock() {
  mock::Clock* c = g_clock.load();
  return c ? *c : mock::StdClock();
}

Logger::Logger() : core_(std::make_shared<detail::Core>()) {
  core_->curr_round_time = GetClock().Now();
}

vornikerrors::Error Logger::Init(std::initializer_list<ModOption> opts) {
  return Init(std::vector<ModOption>(opts));
}

vornikerrors::Error Logger::Init(const std::vector<ModOption>& opts) {
  auto& c = *core_;
  std::lock_guard lk(c.mu);
  c.curr_round_time = GetClock().Now();
  // Each Init starts from the defaults; nothing set by an earlier one carries over.
  c.option = Option{};
  for (auto& o : opts)
    if (o) o(c.option);
  c.level.store(c.option.Level);
  // A second Init closes what the first one opened.
  c.CloseFile();
  c.console = c.option.IsToStdout;
  // By now the new level and console setting are in force and the former file is closed, so a
  // rejected Init does not bring back the old state.
  if (c.option.Level > LevelLogNothing || c.option.AssertBehavior < AssertError ||
      c.option.AssertBehavior > AssertPanic)
    return ErrLog;
  if (!c.option.Filename.empty()) {
    std::error_code ec;
    auto parent = std::filesystem::path(c.option.Filename).parent_path();
    // A bare file name has an empty parent, and then there is no directory to create.
    if (!parent.empty()) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return vornikerrors::Error::New("mkdir " + parent.string() + ": " + ec.message());
    }
    int fd = ::open(c.option.Filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return SysError("open " + c.option.Filename);
    c.fd = fd;
    c.ResetWriter();
  }
  return {};
}

Logger Logger::WithPrefix(std::string prefix) const {
  // Works on a copy, so this logger keeps its own prefixes. The Core is shared: SetLevel on either
  // logger acts on both.
  auto p = prefixs_;
  p.push_back(std::move(prefix));
  return Logger(std::move(p), core_);
}

std::string Logger::Prefix() const { return prefixs_.empty() ? std::string() : prefixs_.back(); }

Option Logger::GetOption() const {
  std::lock_guard lk(core_->mu);
  Option o = core_->option;
  // SetLevel changes only the atomic, so the level stored in the options may be out of date.
  o.Level = static_cast<Level>(core_->level.load());
  return o;
}

std::string RedactSecrets(std::string_view text) {
  std::string out(text);
  RedactInPlace(out, 0);
  return out;
}

void Logger::SetLevel(Level l) { core_->level.store(l); }

bool Logger::Enabled(Level l) const { return l >= core_->level.load(std::memory_order_relaxed); }

void Logger::Sync() {
  auto& c = *core_;
  std::lock_guard lk(c.mu);
  if (c.console) ::fsync(1);
  c.FlushFile();
}

void Logger::Flush() {
  std::lock_guard lk(core_->mu);
  core_->FlushFile();
}

void Logger::ArmFlush() {
  auto& c = *core_;
  if (c.wlen == 0) return;
  // One that never ran (the clock it waited on was replaced) does not block the next.
  mock::Time now = GetClock().Now();
  // With kFlushAfter at one second, a pending flush counts as lost after two.
  if (c.flush_armed && now - c.armed_at < 2 * kFlushAfter) return;
  c.flush_armed = true;
  c.armed_at = now;
  // A weak pointer, so that a waiting flush does not keep the Core alive once its loggers are
  // gone.
  std::weak_ptr<detail::Core> w = core_;
  // The callback locks mu, which Out holds during this call, so AfterFunc must run it later and
  // not from within.
  GetClock().AfterFunc(kFlushAfter, [w] {
    auto core = w.lock();
    if (!core) return;
    std::lock_guard lk(core->mu);
    core->flush_armed = false;
    core->FlushFile();
  });
}

void Logger::Out(Level level, std::string_view text, std::source_location loc) {
  auto& c = *core_;
  // Tested before the clock is read and the lock taken, which keeps suppressed lines cheap.
  if (level < c.level.load(std::memory_order_relaxed)) return;
  mock::Time now = GetClock().Now();
  std::lock_guard lk(c.mu);
  auto& o = c.option;
  std::string& b = c.line;
  b.clear();
  if (o.TimestampFlag) {
    struct tm tm = LocalTm(now);
    PutDigits(b, tm.tm_year + 1900, 4);
    b += '/';
    PutDigits(b, tm.tm_mon + 1, 2);
    b += '/';
    PutDigits(b, tm.tm_mday, 2);
    b += ' ';
    PutDigits(b, tm.tm_hour, 2);
    b += ':';
    PutDigits(b, tm.tm_min, 2);
    b += ':';
    PutDigits(b, tm.tm_sec, 2);
    if (o.TimestampWithMsFlag) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
      // The remainder is negative for a time before the epoch: -250000 becomes 750000.
      if (us < 0) us += 1000000;
      b += '.';
      PutDigits(b, static_cast<long>(us), 6);
    }
    b += ' ';
  }
  if (o.LevelFlag && level < LevelLogNothing) b += c.console ? kLevelColored[level] : kLevelText[level];
  for (auto& p : prefixs_) {
    b += '[';
    b += p;
    b += "] ";
  }
  // Marks where the message begins, so redaction starts there. It runs before any output, so
  // console, file and hook get the same redacted message.
  size_t textAt = b.size();
  b += text;
  RedactInPlace(b, textAt);
  if (o.ShortFileFlag && loc.file_name() && loc.file_name()[0] && loc.line() > 0) {
    b += " - ";
    b += vornikerrors::BaseName(loc.file_name());
    b += ':';
    b += std::to_string(loc.line());
  }
  if (b.empty() || b.back() != '\n') b += '\n';
  if (c.console) {
    WriteAll(1, b.data(), b.size());
    if (level >= LevelFatal) ::fsync(1);
  }
  if (c.fd >= 0) {
    if (c.RotateIfNeeded(now)) {
      c.WriteFile(b.data(), b.size());
      // Errors reach the file at once, and so does a buffer whose oldest line has waited a second.
      // ArmFlush covers what is left in case no further line comes.
      if (level >= LevelError || now - c.oldest_buffered >= kFlushAfter) c.FlushFile();
      ArmFlush();
    } else {
      return;  // file output stops for good; the line is dropped
    }
  }
  // The hook runs with mu held and sees a view of the shared line buffer. It must not log through
  // the same Core, which would deadlock, and must copy whatever it wants to keep.
  if (o.HookBackendOutFn) o.HookBackendOutFn(level, {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

void Logger::FatalText(std::string_view text, std::source_location loc) {
  Out(LevelFatal, text, loc);
  // _Exit runs no destructors or exit handlers, so the line reaches the file only because Out
  // flushes at this level.
  std::_Exit(1);
}

void Logger::PanicText(std::string_view text, std::source_location loc) {
  Out(LevelPanic, text, loc);
  throw PanicError(std::string(text));
}

void Logger::AssertFailed(const std::string& msg, std::source_location loc) {
  AssertBehavior b;
  {
    // The lock covers just this read: the calls below end up in Out, which takes the same
    // non-recursive mutex.
    std::lock_guard lk(core_->mu);
    b = core_->option.AssertBehavior;
  }
  switch (b) {
    // No break is needed, as FatalText ends the process and PanicText throws.
    case AssertFatal: FatalText(msg, loc);
    case AssertPanic: PanicText(msg, loc);
    default: Out(LevelError, msg, loc);
  }
}

std::pair<Logger, vornikerrors::Error> New(std::initializer_list<ModOption> opts) {
  Logger l;
  auto err = l.Init(opts);
  // The logger is returned even when Init fails, so the caller has to check the error.
  return {l, err};
}

Logger& DefaultLogger() {
  static Logger* l = new Logger();  // never destroyed: handles log until the process ends
  return *l;
}

}  // namespace vorniklog
