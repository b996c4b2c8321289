// One chart of the runtime chart page: its route, its line chart and the JSON that answers a
// poll. The six charts share one process-wide memory snapshot that a stats manager refreshes
// while somebody watches.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "platform/http/context.h"

namespace viewer {

// Fixed settings of every chart.
inline constexpr std::chrono::milliseconds kInterval{2000};  // poll period and polling tick
inline constexpr int kMaxPoints = 30;                        // points kept per series
inline constexpr const char* kTheme = "macarons";

// The reply of every chart route.
struct Metrics {
  std::vector<double> Values;
  std::string Time;  // hh:mm:ss
};

// What the page generator needs of one line chart.
struct LineChart {
  std::string ChartID;
  std::string Title;
  std::string YAxisName;
  std::string YAxisLabel;  // label formatter ("{value} MB"); "" for plain numbers
  int YAxisLabelRotate = 0;
  std::vector<std::string> Series;
  std::string Theme = kTheme;
  std::string Width = "600px";
  std::string Height = "400px";
  std::string JSFunction;  // the poll script of the chart
};

// The memory figures of the process. There is no collector here: the heap figures come from
// the allocator (tcmalloc's figures where it is the allocator, else mallinfo2), stack and
// bookkeeping figures from /proc, and the collector's figures stay 0.
struct MemStats {
  uint64_t HeapAlloc = 0;   // bytes in allocated blocks
  uint64_t HeapInuse = 0;   // bytes of the heap not reusable for any size (allocated + fast-bin blocks)
  uint64_t HeapSys = 0;     // bytes the allocator obtained from the system
  uint64_t HeapIdle = 0;    // free bytes the allocator holds
  uint64_t StackSys = 0;    // stack address space reserved for the threads
  uint64_t StackInuse = 0;  // resident bytes of the main stack
  uint64_t MSpanSys = 0;    // page-table bytes the kernel keeps for the process
  uint64_t MSpanInuse = 0;  // bytes the allocator keeps for its own top chunk
  uint64_t GCSys = 0;
  uint64_t NextGC = 0;      // heap size at which the main arena grows next
  uint32_t NumGC = 0;
  double GCCPUFraction = 0;
};
MemStats ReadMemStats();

// The snapshot shared by every chart of the process, replaced whole under a lock.
struct MemSnapshot {
  MemStats Stats;
  std::string Time;
};
MemSnapshot CurrentSnapshot();
void StoreSnapshot(MemSnapshot s);

// 24-hour time of day with seconds.
std::string TimeText(std::chrono::system_clock::time_point t);
// "%.2f" for 2, "%.6f" for 6, 0 for any other precision.
double FixedPrecision(double v, int precision);
double ToMiB(uint64_t bytes);

// Keeps the snapshot fresh while charts are polled: Tick marks a poll, the polling task
// refreshes the snapshot at each interval until 2 intervals after the last mark.
class StatsMgr {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    std::chrono::milliseconds Interval = kInterval;
    Clock Now = [] { return std::chrono::system_clock::now(); };
    bool StartPolling = true;
  };
  StatsMgr() : StatsMgr(Options{}) {}
  explicit StatsMgr(Options opt);
  ~StatsMgr();  // stops and joins the polling task
  StatsMgr(const StatsMgr&) = delete;
  StatsMgr& operator=(const StatsMgr&) = delete;

  void Tick();
  // One step of the polling task: refreshes the snapshot when a poll was marked recently.
  bool PollOnce();
  std::chrono::system_clock::time_point Now() const { return opt_.Now(); }

 private:
  void run();

  Options opt_;
  std::atomic<int64_t> last_{0};  // Unix seconds
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread poller_;
};

class Viewer {
 public:
  virtual ~Viewer() = default;
  virtual std::string Name() const = 0;
  virtual void Serve(http::Context& c) = 0;
  virtual void SetStatsMgr(std::shared_ptr<StatsMgr> smgr) = 0;
  virtual const LineChart& View() const = 0;
  // The figures of one poll (what Serve writes).
  virtual Metrics Sample() = 0;
};

// The six charts in page order: "thread", "heap", "stack", "gcnum", "gcsize", "gccpufraction".
std::vector<std::unique_ptr<Viewer>> NewViewers();

// Host figures from /proc.
int ThreadCount();                       // threads of this process
double HostCpuPercent(std::chrono::milliseconds over);  // whole host, measured over that time
// CPU use of this process since the previous call (0 on the first).
class ProcessCpu {
 public:
  double PercentSinceLast();

 private:
  std::mutex mu_;
  double lastCpuSec_ = -1;
  std::chrono::steady_clock::time_point lastAt_;
};

}  // namespace viewer

OMB_REFLECT(viewer::Metrics, OMB_FIELD(viewer::Metrics, Values, "Values", R"(json:"values")"),
            OMB_FIELD(viewer::Metrics, Time, "Time", R"(json:"time")"));
