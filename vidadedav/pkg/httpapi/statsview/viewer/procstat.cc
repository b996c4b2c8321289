// Host and process figures read from /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vidadedav/pkg/httpapi/statsview/viewer/viewer.h"

namespace viewer {

namespace {

struct HostTimes {
  uint64_t busy = 0, total = 0;
  bool ok = false;
};

HostTimes ReadHostTimes() {
  HostTimes t;
  std::ifstream in("/proc/stat");
  std::string cpu;
  if (!(in >> cpu) || cpu != "cpu") return t;
  uint64_t v[10] = {};
  for (int i = 0; i < 10 && (in >> v[i]); ++i) {
  }
  // user nice system idle iowait irq softirq steal guest guest_nice; guests are in user already.
  uint64_t idle = v[3] + v[4];
  for (int i = 0; i < 8; ++i) t.total += v[i];
  t.busy = t.total - idle;
  t.ok = true;
  return t;
}

// utime + stime of this process in seconds.
double ProcessCpuSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  auto rp = line.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream rest(line.substr(rp + 2));
  std::string f;
  uint64_t utime = 0, stime = 0;
  for (int field = 3; rest >> f; ++field) {
    if (field == 14) utime = std::stoull(f);
    if (field == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  static const long hz = sysconf(_SC_CLK_TCK);
  return static_cast<double>(utime + stime) / static_cast<double>(hz > 0 ? hz : 100);
}

}  // namespace

int ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 1;
  int n = 0;
  while (auto* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n > 0 ? n : 1;
}

double HostCpuPercent(std::chrono::milliseconds over) {
  HostTimes a = ReadHostTimes();
  std::this_thread::sleep_for(over);
  HostTimes b = ReadHostTimes();
  if (!a.ok || !b.ok || b.total <= a.total) return 0;
  return 100.0 * static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total);
}

double ProcessCpu::PercentSinceLast() {
  std::lock_guard lk(mu_);
  double cpu = ProcessCpuSeconds();
  auto now = std::chrono::steady_clock::now();
  double pct = 0;
  if (lastCpuSec_ >= 0) {
    double wall = std::chrono::duration<double>(now - lastAt_).count();
    if (wall > 0) pct = 100.0 * (cpu - lastCpuSec_) / wall;
  }
  lastCpuSec_ = cpu;
  lastAt_ = now;
  return pct < 0 ? 0 : pct;
}

}  // namespace viewer
