// Rotating file writer of the application log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/pkg/logger/logger.h"

namespace logger {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Start of the slot that holds t: local wall-clock time truncated to a multiple of d.
std::time_t SlotStart(SysTime t, std::chrono::nanoseconds d, std::tm* local) {
  // The zone offset is added before truncating, so slots line up with local midnight and not with
  // UTC. With an offset of 28800 s and a 12-hour step, 13:30 local time leaves a remainder of 5400
  // s and the slot starts at 12:00 local time.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::int64_t off = tm.tm_gmtoff;
  std::int64_t wall_ns = (static_cast<std::int64_t>(secs) + off) * 1'000'000'000;
  std::int64_t step = d.count();
  // The doubled modulo keeps the remainder non-negative for times before the epoch, so the result
  // rounds down: with step 10, a value of -1 gives remainder 9 and slot -10. The step must not be
  // zero, which the RotateLog constructor sees to.
  std::int64_t slot = wall_ns - ((wall_ns % step) + step) % step;
  std::time_t start = static_cast<std::time_t>(slot / 1'000'000'000 - off);
  ::localtime_r(&start, local);
  return start;
}

// The three underscores give the four fields that MatchesPattern looks for, so cleanup recognises
// the names made here.
std::string SlotName(const std::tm& tm) {
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H_%M_%S.log", &tm);
  return buf;
}

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// A name of the slot pattern: four fields joined by "_" ending in ".log", or a size
// continuation of one (".log.3").
bool MatchesPattern(std::string_view name) {
  if (EndsWith(name, "_lock") || EndsWith(name, "_symlink")) return false;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string_view tail = name.substr(dot + 1);
    // "x.log.3" has the tail "3" and is cut to "x.log", while the tail "log" of "x.log" is not all
    // digits and stays.
    bool digits = true;
    for (char c : tail) digits = digits && c >= '0' && c <= '9';
    if (digits) name = name.substr(0, dot);
  }
  if (!EndsWith(name, ".log")) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  // Counting starts at one because three separators make four fields. "crash.log" has one field,
  // so the crash file in the same folder is left alone by Cleanup.
  int parts = 1;
  for (char c : stem) parts += c == '_';
  return parts >= 4;
}

}  // namespace

// Creates dir and its missing parents with mode (less the umask); existing folders keep theirs.
void MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return;
  std::string cur;
  std::size_t i = 0;
  while (i <= dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    // The result is ignored because a prefix that exists already also makes mkdir fail. "/a/b"
    // tries "/a" and then "/a/b"; the empty prefix before the first slash is skipped.
    if (!cur.empty()) ::mkdir(cur.c_str(), static_cast<mode_t>(mode));
    i = j + 1;
  }
}

// mu guards the open file and its bookkeeping, cleanup_mu guards the thread list. Write takes mu
// first and reaches cleanup_mu through Open, so code holding cleanup_mu must not take mu.
struct RotateLog::Impl {
  RotateOptions o;
  mutable std::mutex mu;
  int fd = -1;
  std::string base;  // slot file name in use (without continuation)
  std::string path;  // file in use
  std::int64_t size = 0;
  int generation = 0;
  std::mutex cleanup_mu;
  std::vector<std::thread> cleanups;

  SysTime Now() const { return o.now ? o.now() : std::chrono::system_clock::now(); }

  // Called with mu held. The new file is opened before the old one is closed, so a failed open
  // leaves fd, path and size as they were.
  void Open(const std::string& name) {
    MkdirAll(o.dir, 0755);
    std::string full = (std::filesystem::path(o.dir) / name).string();
    int nfd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (nfd < 0) return;  // the line is lost; the next write tries again
    if (fd >= 0) ::close(fd);
    fd = nfd;
    path = full;
    struct stat st {};
    // The file may hold lines from an earlier run, and these count towards the rotation size too.
    size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    StartCleanup(full);
  }

  // Joining the earlier thread first means that one object runs at most one cleanup pass at a
  // time.
  void StartCleanup(const std::string& new_file) {
    std::lock_guard lock(cleanup_mu);
    for (auto& t : cleanups) t.join();  // earlier passes are short and long done
    cleanups.clear();
    cleanups.emplace_back([this, new_file] { Cleanup(new_file); });
  }

  void Cleanup(const std::string& new_file) {
    std::string lock_path = new_file + "_lock";
    // O_EXCL makes creating the file the test itself: of several processes that open the same log
    // file together, one gets the lock and the others skip the pass.
    int lfd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lfd < 0) {
      std::fprintf(stderr, "failed to create lock file %s: %s\n", lock_path.c_str(), std::strerror(errno));
      return;
    }
    ::close(lfd);
    auto cutoff = Now() - o.max_age;
    auto cutoff_s = std::chrono::system_clock::to_time_t(cutoff);
    if (DIR* d = ::opendir(o.dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!MatchesPattern(name)) continue;
        std::string full = (std::filesystem::path(o.dir) / name).string();
        struct stat st {};
        // lstat does not follow links, so a symbolic link with a matching name is not a regular
        // file and stays.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtime < cutoff_s) ::unlink(full.c_str());
      }
      ::closedir(d);
    }
    ::unlink(lock_path.c_str());
  }
};

RotateLog::RotateLog(RotateOptions o) : impl_(std::make_unique<Impl>()) {
  // Values below one select the defaults: 7 days, 12 hours and 10485760 bytes. SlotStart divides
  // by the rotation time, so it has to be positive before the first write.
  if (o.max_age.count() < 1) o.max_age = std::chrono::hours(24 * 7);
  if (o.rotation_time.count() < 1) o.rotation_time = 12h;
  if (o.rotation_size < 1) o.rotation_size = 10 * 1024 * 1024;
  impl_->o = std::move(o);
}

RotateLog::~RotateLog() {
  // The cleanup threads use the Impl object, so they must end before it is destroyed.
  WaitCleanups();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

void RotateLog::WaitCleanups() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lock(impl_->cleanup_mu);
    // The list is swapped out so that the joins happen without holding cleanup_mu.
    ts.swap(impl_->cleanups);
  }
  for (auto& t : ts) t.join();
}

std::string RotateLog::CurrentFile() const {
  std::lock_guard lock(impl_->mu);
  return impl_->path;
}

void RotateLog::Write(std::string_view line) {
  auto& m = *impl_;
  std::lock_guard lock(m.mu);
  std::tm tm{};
  SlotStart(m.Now(), m.o.rotation_time, &tm);
  std::string base = SlotName(tm);
  // The size is tested before the write, so a line is not split between files and a file can pass
  // the limit by part of its last line.
  if (m.fd >= 0 && base == m.base && m.size < m.o.rotation_size) {
    // current file
  } else if (m.fd >= 0 && base == m.base) {
    // full: continue the slot as base.1, base.2, ... skipping names that exist
    std::string name;
    // After a restart the counter is back at zero while older continuations may exist: with base.1
    // and base.2 present, the loop settles on base.3.
    for (;;) {
      ++m.generation;
      name = base + "." + std::to_string(m.generation);
      struct stat st {};
      if (::stat((std::filesystem::path(m.o.dir) / name).c_str(), &st) != 0) break;
    }
    m.Open(name);
  } else {
    m.generation = 0;
    m.base = base;
    m.Open(base);
    if (m.fd < 0) m.base.clear();
  }
  if (m.fd < 0) return;
  // write may take just part of the line, so the loop goes on from where it stopped. An error
  // other than EINTR drops the rest, and size grows by the bytes that were written.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(m.fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  m.size += static_cast<std::int64_t>(off);
}

std::shared_ptr<RotateLog> rotatelog(std::string dir, std::chrono::nanoseconds max_age,
                                     std::chrono::nanoseconds rotation_time, std::int64_t rotation_size) {
  // The empty last field leaves the clock function unset, so Now falls back to the system clock.
  return std::make_shared<RotateLog>(RotateOptions{std::move(dir), max_age, rotation_time, rotation_size, {}});
}

}  // namespace logger
