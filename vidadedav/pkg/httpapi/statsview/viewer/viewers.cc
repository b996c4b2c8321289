#include <unistd.h>

#include <sched.h>

#include <thread>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/httpapi/statsview/viewer/viewer.h"

namespace viewer {

namespace {

// Every interval: fetch the chart's figures from the same origin, append them and keep the
// last MaxPoints points. The chart object is made by the page before this runs.
constexpr const char* kPollScript = R"(
(function () {
  var chart = window.charts[%ID%];
  var maxPoints = %MAX%;
  setInterval(function () {
    $.getJSON("/debug/statsview/view/%NAME%", function (m) {
      var opt = chart.getOption();
      var x = opt.xAxis[0].data;
      x.push(m.time);
      if (x.length > maxPoints) x.shift();
      for (var i = 0; i < m.values.length && i < opt.series.length; i++) {
        var d = opt.series[i].data;
        d.push(m.values[i]);
        if (d.length > maxPoints) d.shift();
      }
      chart.setOption({xAxis: [{data: x}], series: opt.series.map(function (s) { return {data: s.data}; })});
    });
  }, %INTERVAL%);
})();
)";

void ReplaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

std::string PollScript(const std::string& chartId, const std::string& name) {
  std::string s = kPollScript;
  std::string id;
  jsonx::AppendString(id, chartId);
  ReplaceAll(s, "%ID%", id);
  ReplaceAll(s, "%MAX%", std::to_string(kMaxPoints));
  ReplaceAll(s, "%NAME%", name);
  ReplaceAll(s, "%INTERVAL%", std::to_string(kInterval.count()));
  return s;
}

LineChart NewBasicView(const std::string& name, std::string title, std::string yName, std::string yLabel,
                       std::vector<std::string> series, int rotate = 0) {
  LineChart c;
  c.ChartID = "chart_" + name;
  c.Title = std::move(title);
  c.YAxisName = std::move(yName);
  c.YAxisLabel = std::move(yLabel);
  c.YAxisLabelRotate = rotate;
  c.Series = std::move(series);
  c.JSFunction = PollScript(c.ChartID, name);
  return c;
}

class BaseViewer : public Viewer {
 public:
  BaseViewer(std::string name, LineChart chart) : name_(std::move(name)), chart_(std::move(chart)) {}
  std::string Name() const override { return name_; }
  void SetStatsMgr(std::shared_ptr<StatsMgr> smgr) override { smgr_ = std::move(smgr); }
  const LineChart& View() const override { return chart_; }
  void Serve(http::Context& c) override {
    if (smgr_) smgr_->Tick();
    c.JSONText(200, jsonx::Marshal(Sample()));
  }

 protected:
  std::string NowText() const {
    return TimeText(smgr_ ? smgr_->Now() : std::chrono::system_clock::now());
  }

 private:
  std::string name_;
  LineChart chart_;
  std::shared_ptr<StatsMgr> smgr_;
};

// A chart of the shared snapshot: figures and time as the polling task last read them.
class SnapshotViewer final : public BaseViewer {
 public:
  using Pick = std::vector<double> (*)(const MemStats&);
  SnapshotViewer(std::string name, LineChart chart, Pick pick) : BaseViewer(std::move(name), std::move(chart)), pick_(pick) {}
  Metrics Sample() override {
    MemSnapshot s = CurrentSnapshot();
    return {pick_(s.Stats), s.Time};
  }

 private:
  Pick pick_;
};

int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

// Threads are this runtime's tasks; read live on every poll.
class ThreadViewer final : public BaseViewer {
 public:
  ThreadViewer()
      : BaseViewer("thread", NewBasicView("thread", "Thread", "Num", "", {"Thread", "Threads", "NumCPU", "CPUAffinity"})) {}
  Metrics Sample() override {
    double threads = ThreadCount();
    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    return {{threads, threads, static_cast<double>(ncpu > 0 ? ncpu : 1), static_cast<double>(AffinityCpus())},
            NowText()};
  }
};

// The host measurement takes one second, so this route answers after at least that long.
class CpuViewer final : public BaseViewer {
 public:
  CpuViewer()
      : BaseViewer("gccpufraction", NewBasicView("gccpufraction", "CPUFraction", "Percent", "{value} %",
                                                 {"GC CPUFraction", "Server CPUFraction", "App CPUFraction"}, 35)) {}
  Metrics Sample() override {
    MemSnapshot s = CurrentSnapshot();
    double host = HostCpuPercent(std::chrono::seconds(1));
    double app = process_.PercentSinceLast();
    return {{FixedPrecision(s.Stats.GCCPUFraction, 6), FixedPrecision(host / 100, 6), FixedPrecision(app / 100, 6)},
            s.Time};
  }

 private:
  ProcessCpu process_;
};

}  // namespace

std::vector<std::unique_ptr<Viewer>> NewViewers() {
  std::vector<std::unique_ptr<Viewer>> v;
  v.push_back(std::make_unique<ThreadViewer>());
  v.push_back(std::make_unique<SnapshotViewer>(
      "heap", NewBasicView("heap", "Heap", "Size", "{value} MB", {"Alloc", "Inuse", "Sys", "Idle"}),
      [](const MemStats& m) -> std::vector<double> {
        return {ToMiB(m.HeapAlloc), ToMiB(m.HeapInuse), ToMiB(m.HeapSys), ToMiB(m.HeapIdle)};
      }));
  v.push_back(std::make_unique<SnapshotViewer>(
      "stack", NewBasicView("stack", "Stack", "Size", "{value} MB", {"Sys", "Inuse", "MSpan Sys", "MSpan Inuse"}),
      [](const MemStats& m) -> std::vector<double> {
        return {ToMiB(m.StackSys), ToMiB(m.StackInuse), ToMiB(m.MSpanSys), ToMiB(m.MSpanInuse)};
      }));
  v.push_back(std::make_unique<SnapshotViewer>("gcnum", NewBasicView("gcnum", "GC Number", "Num", "", {"GcNum"}),
                                               [](const MemStats& m) -> std::vector<double> {
                                                 return {static_cast<double>(m.NumGC)};
                                               }));
  v.push_back(std::make_unique<SnapshotViewer>(
      "gcsize", NewBasicView("gcsize", "GC Size", "Size", "{value} MB", {"GCSys", "NextGC"}),
      [](const MemStats& m) -> std::vector<double> { return {ToMiB(m.GCSys), ToMiB(m.NextGC)}; }));
  v.push_back(std::make_unique<CpuViewer>());
  return v;
}

}  // namespace viewer
