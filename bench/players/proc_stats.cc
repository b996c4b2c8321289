#include "bench/players/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace players {

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime of a stat line; the name in parentheses may hold spaces.
bool StatTicks(const std::string& stat, uint64_t& ticks, std::string* name) {
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  if (name) *name = stat.substr(open + 1, close - open - 1);
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  uint64_t ut = 0, st = 0;
  for (int i = 0; i < 13 && (in >> f); ++i) {
    if (i == 11) ut = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 12) st = std::strtoull(f.c_str(), nullptr, 10);
  }
  ticks = ut + st;
  return true;
}

}  // namespace

double TicksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

bool SampleProc(int pid, ProcSample& out) {
  std::string base = "/proc/" + std::to_string(pid);
  out = {};
  if (!StatTicks(Read(base + "/stat"), out.ticks, nullptr)) return false;
  std::string status = Read(base + "/status");
  if (auto p = status.find("VmRSS:"); p != std::string::npos) out.rss_kb = std::strtoull(status.c_str() + p + 6, nullptr, 10);
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ThreadCpu t;
      t.tid = std::atoi(e->d_name);
      if (StatTicks(Read(base + "/task/" + e->d_name + "/stat"), t.ticks, &t.name)) out.threads.push_back(std::move(t));
    }
    ::closedir(d);
  }
  return true;
}

}  // namespace players
