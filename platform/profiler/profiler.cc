/*
 * Takes a CPU profile by running gperftools' process-wide profiler into a temporary file while the
 * calling thread waits, then answers the file's bytes. An atomic flag admits one caller at a time,
 * and later callers get an error at once instead of queueing.
 */
#include "platform/profiler/profiler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#if OMBRINO_CPU_PROFILER
#include <gperftools/profiler.h>
#endif

namespace profiler {

namespace {

std::atomic<bool> cpu_busy{false};

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

bool CpuAvailable() { return OMBRINO_CPU_PROFILER != 0; }

CpuResult ProfileCpu(std::chrono::milliseconds d, const std::function<bool()>& stop) {
#if OMBRINO_CPU_PROFILER
  // Claimed before the file is made. Release is declared before Remove, so on return the file goes
  // first and the flag is cleared last.
  if (cpu_busy.exchange(true)) return {"", "cpu profiling already in use"};
  struct Release {
    ~Release() { cpu_busy.store(false); }
  } release;
  // The profiler writes to a file by name: a private temporary one, read back and removed.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombrino-cpu-XXXXXX";
  // mkstemp replaces the X's inside path itself, so path then holds the real name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return {"", fmt::format("temporary file: {}", std::strerror(errno))};
  struct Remove {
    int fd;
    const std::string& path;
    ~Remove() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } remove{fd, path};
  if (!ProfilerStart(path.c_str())) return {"", "cpu profiling already in use"};
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end && !(stop && stop())) {
    auto left = end - std::chrono::steady_clock::now();
    // The last sleep is cut to the time left: 250 ms waits 100, 100, then 50.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
  // Stopping flushes the profile to the file, so it must come before the read.
  ProfilerStop();
  ::lseek(fd, 0, SEEK_SET);
  CpuResult r{ReadAll(fd), ""};
  if (r.profile.empty()) r.error = "the profiler wrote nothing";
  return r;
#else
  (void)d;
  (void)stop;
  return {"", "this build has no CPU profiler"};
#endif
}

bool CpuProfileRunning() { return cpu_busy.load(); }

}  // namespace profiler
