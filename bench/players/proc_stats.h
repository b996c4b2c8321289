// CPU and resident memory of another process, read from /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace players {

struct ThreadCpu {
  int tid = 0;
  std::string name;
  uint64_t ticks = 0;  // utime + stime
};

struct ProcSample {
  uint64_t ticks = 0;     // the whole process: utime + stime
  uint64_t rss_kb = 0;    // VmRSS
  std::vector<ThreadCpu> threads;
};

// false when the process is not there.
bool SampleProc(int pid, ProcSample& out);
double TicksPerSecond();

}  // namespace players
