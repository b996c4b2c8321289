#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/profiler/profiler.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/httpapi/statsview/viewer/viewer.h"

namespace viewer {

namespace {

// A "Vm...:  N kB" line of /proc/self/status, in bytes.
uint64_t StatusBytes(const std::string& status, const char* key) {
  auto p = status.find(key);
  if (p == std::string::npos) return 0;
  return std::strtoull(status.c_str() + p + std::char_traits<char>::length(key), nullptr, 10) * 1024;
}

std::string ReadStatus() {
  std::ifstream in("/proc/self/status");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::mutex& SnapshotMu() {
  static std::mutex mu;
  return mu;
}
MemSnapshot& Snapshot() {
  static MemSnapshot s;
  return s;
}

}  // namespace

MemStats ReadMemStats() {
  MemStats m;
  if (auto t = profiler::AllocatorHeap()) {
    m.HeapAlloc = t->allocated;
    m.HeapSys = t->heap_size;
    m.HeapIdle = t->free + t->unmapped;
    m.HeapInuse = t->heap_size - std::min(t->heap_size, m.HeapIdle);
    m.NextGC = t->heap_size - std::min(t->heap_size, t->unmapped);
  } else {
    struct mallinfo2 mi = mallinfo2();
    m.HeapAlloc = mi.uordblks + mi.hblkhd;
    m.HeapSys = mi.arena + mi.hblkhd;
    m.HeapIdle = mi.fordblks;
    m.HeapInuse = m.HeapSys - (mi.fordblks - std::min(mi.fordblks, mi.fsmblks));
    m.MSpanInuse = mi.keepcost;
    m.NextGC = mi.arena;
  }
  std::string status = ReadStatus();
  struct rlimit rl {};
  uint64_t perThread = 8u << 20;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0) perThread = rl.rlim_cur;
  m.StackSys = perThread * static_cast<uint64_t>(ThreadCount());
  m.StackInuse = StatusBytes(status, "VmStk:");
  m.MSpanSys = StatusBytes(status, "VmPTE:");
  return m;
}

MemSnapshot CurrentSnapshot() {
  std::lock_guard lk(SnapshotMu());
  return Snapshot();
}

void StoreSnapshot(MemSnapshot s) {
  std::lock_guard lk(SnapshotMu());
  Snapshot() = std::move(s);
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

double FixedPrecision(double v, int precision) {
  if (precision != 2 && precision != 6) return 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, precision == 2 ? "%.2f" : "%.6f", v);
  return std::strtod(buf, nullptr);
}

double ToMiB(uint64_t bytes) { return FixedPrecision(static_cast<double>(bytes) / 1048576.0, 2); }

StatsMgr::StatsMgr(Options opt) : opt_(std::move(opt)) {
  if (opt_.StartPolling) poller_ = std::thread([this] { run(); });
}

StatsMgr::~StatsMgr() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

void StatsMgr::Tick() {
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  auto twice = std::chrono::duration_cast<std::chrono::seconds>(2 * opt_.Interval).count();
  last_.store(sec + twice, std::memory_order_relaxed);
}

bool StatsMgr::PollOnce() {
  auto now = Now();
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec >= last_.load(std::memory_order_relaxed)) return false;
  StoreSnapshot({ReadMemStats(), TimeText(now)});
  return true;
}

void StatsMgr::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (cv_.wait_for(lk, opt_.Interval, [this] { return stop_; })) break;
    lk.unlock();
    base::RunSafe([this] { PollOnce(); });
    lk.lock();
  }
}

}  // namespace viewer
