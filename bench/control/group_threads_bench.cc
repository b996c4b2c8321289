// What many streams cost the process while nothing flows: threads and the CPU of the groups'
// own one-second ticks on the real clock, and the memory of a group that a player request makes
// for a name with no input.
//  - BM_IdleGroupsTick/N: N groups, each with an in-process input (headers and a key frame, then
//    silence) and no player, ticking on their own timers. One iteration is one wall-clock second;
//    the process CPU of that second is the figure. Counters: threads before the groups, with
//    them, and their difference.
//  - BM_PlayerRequestGroups/N: N groups with one player and no input (what a player request for
//    an unknown name leaves), counted in bytes of heap per group and threads.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <thread>

#include "bench/group_bench/msg_player.h"
#include "bench/hls/live_stream.h"
#include "lib/pkg/conc/executor.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/null_group_observer.h"

namespace {

// Starts the shared executors so the first figure does not count their start.
void WarmUp() {
  auto conf = std::make_shared<logic::Config>();
  logic::NullGroupObserver obs;
  auto g = logic::NewGroup("live", "warm", conf, {}, &obs);
  auto [pub, err] = g->AddCustomizePubSession("warm");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  g->Dispose();
}

void BM_IdleGroupsTick(benchmark::State& state) {
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);
  WarmUp();
  const size_t before = conc::ProcessThreadCount();
  auto conf = std::make_shared<logic::Config>();
  conf->GopCacheConfig.GopNum = 1;
  logic::NullGroupObserver obs;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<logic::Group>> groups;
  std::vector<std::shared_ptr<logic::ICustomizePubSessionContext>> pubs;
  auto headers = livestream::Headers();
  auto first = livestream::OneSecond(0);
  for (int i = 0; i < n; ++i) {
    auto g = logic::NewGroup("live", "cam" + std::to_string(i), conf, {}, &obs);
    auto [pub, err] = g->AddCustomizePubSession(g->StreamName());
    for (const auto& m : headers) pub->FeedRtmpMsg(m);
    pub->FeedRtmpMsg(first.front());
    pubs.push_back(pub);
    groups.push_back(std::move(g));
  }
  // Past the first tick (its report) so the figure is the steady state.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  size_t with = conc::ProcessThreadCount();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
  with = std::max(with, conc::ProcessThreadCount());
  state.counters["groups"] = n;
  state.counters["threads_before"] = static_cast<double>(before);
  state.counters["threads_with"] = static_cast<double>(with);
  state.counters["threads_added"] = static_cast<double>(with) - static_cast<double>(before);
  for (auto& g : groups) g->Dispose();
}
BENCHMARK(BM_IdleGroupsTick)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Iterations(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PlayerRequestGroups(benchmark::State& state) {
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);
  WarmUp();
  auto conf = std::make_shared<logic::Config>();
  logic::NullGroupObserver obs;
  const int n = static_cast<int>(state.range(0));
  double bytesPerGroup = 0, threadsAdded = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<logic::Group>> groups;
    std::vector<std::shared_ptr<groupbench::MsgPlayer>> subs;
    subs.reserve(n);
    groups.reserve(n);
    for (int i = 0; i < n; ++i) subs.push_back(std::make_shared<groupbench::MsgPlayer>("SRTSUB" + std::to_string(i)));
    malloc_trim(0);
    const size_t threads0 = conc::ProcessThreadCount();
    const size_t heap0 = mallinfo2().uordblks;
    for (int i = 0; i < n; ++i) {
      auto g = logic::NewGroup("live", "nobody" + std::to_string(i), conf, {}, &obs);
      g->AddSrtSubSession(subs[i]);
      groups.push_back(std::move(g));
    }
    const size_t heap1 = mallinfo2().uordblks;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every group has ticked
    bytesPerGroup = static_cast<double>(heap1 - heap0) / n;
    threadsAdded = static_cast<double>(conc::ProcessThreadCount()) - static_cast<double>(threads0);
    for (auto& g : groups) g->Dispose();
  }
  state.counters["groups"] = n;
  state.counters["bytes_per_group"] = bytesPerGroup;
  state.counters["threads_added"] = threadsAdded;
}
BENCHMARK(BM_PlayerRequestGroups)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
