// Relay pull start-to-first-frame: ffmpeg serves a looped FLV as an RTMP or HTTP-FLV origin, a
// new group starts the pull, and the time runs from the StartPull call to the first video frame
// that the group's fan-out hands a player. Each run uses a new origin and a new group.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/group_bench/msg_player.h"
#include "tests/rtmp/test_util.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/null_group_observer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 10;

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

fs::path g_source;  // made on first use, removed at exit

const fs::path& Source() {
  static const fs::path p = [] {
    fs::path f = fs::temp_directory_path() / ("relay_pull_bench_" + std::to_string(::getpid()) + ".flv");
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -t 10 "
                      "-c:v libx264 -preset ultrafast -g 25 -b:v 4M -c:a aac -f flv '" + f.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    g_source = f;
    return f;
  }();
  return p;
}

// True once something listens on the loopback port; looks in /proc so that the origin's one
// accepted connection stays for the pull.
bool Listening(int port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    // "sl local rem st ...": local is the second field, state the fourth (0A = listen).
    std::istringstream f(line);
    std::string sl, local, rem, st;
    f >> sl >> local >> rem >> st;
    if (local.size() > 5 && local.ends_with(want) && st == "0A") return true;
  }
  return false;
}

// One pull from a fresh origin: milliseconds to the first video frame, or -1.
double OnePull(const std::string& url, int port) {
  pid_t origin = Spawn({"ffmpeg", "-v", "quiet", "-re", "-stream_loop", "-1", "-i", Source().string(), "-c", "copy",
                        "-f", "flv", "-listen", "1", url});
  for (int i = 0; i < 500 && !Listening(port); ++i) std::this_thread::sleep_for(10ms);
  auto conf = std::make_shared<logic::Config>();
  conf->GopCacheConfig.GopNum = 1;
  logic::NullGroupObserver obs;
  auto g = logic::NewGroup("live", "cam1", conf, {}, &obs);
  auto sub = std::make_shared<groupbench::MsgPlayer>("SRTSUB1");
  // Shared with the player's callback, which may still run on the pull task after we return.
  struct First {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> at;
  };
  auto first = std::make_shared<First>();
  sub->onVideo = [first] {
    std::lock_guard lk(first->mu);
    if (!first->at) first->at = Clock::now();
    first->cv.notify_all();
  };
  g->AddSrtSubSession(sub);
  base::ApiCtrlStartRelayPullReq req;
  req.Url = url;
  req.PullTimeoutMs = 5000;
  req.PullRetryNum = 0;
  req.AutoStopPullAfterNoOutMs = -1;
  auto t0 = Clock::now();
  auto [id, err] = g->StartPull(req);
  double ms = -1;
  if (!err) {
    std::unique_lock lk(first->mu);
    if (first->cv.wait_for(lk, 10s, [&] { return first->at.has_value(); }))
      ms = std::chrono::duration<double, std::milli>(*first->at - t0).count();
  }
  g->Dispose();
  Stop(origin);
  std::this_thread::sleep_for(300ms);  // the pull task sees the disposal before the group goes
  return ms;
}

// One iteration = kRuns pulls; the counters are the median and the slowest of them.
void BM_RelayPullFirstFrame(benchmark::State& state) {
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);
  const bool flv = state.range(0) == 1;
  for (auto _ : state) {
    std::vector<double> v;
    int failed = 0;
    for (int i = 0; i < kRuns; ++i) {
      int p = rtmptest::FreePort();  // the origin listens on it itself
      std::string port = std::to_string(p);
      double ms =
          OnePull(flv ? "http://127.0.0.1:" + port + "/live/src.flv" : "rtmp://127.0.0.1:" + port + "/live/src", p);
      if (ms < 0) ++failed; else v.push_back(ms);
    }
    std::sort(v.begin(), v.end());
    state.counters["runs"] = static_cast<double>(v.size());
    state.counters["failed"] = failed;
    if (!v.empty()) {
      state.counters["median_ms"] = v[v.size() / 2];
      state.counters["max_ms"] = v.back();
      state.counters["min_ms"] = v.front();
    }
  }
  state.SetLabel(flv ? "httpflv origin" : "rtmp origin");
}
BENCHMARK(BM_RelayPullFirstFrame)->DenseRange(0, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_source.empty()) fs::remove(g_source, ec);
  return 0;
}
