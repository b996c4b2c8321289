// Kernels of the concurrency toolkit: concurrent map reads and writes, the bounded queue
// and the circular queue.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/pkg/conc/chan.h"
#include "lib/pkg/conc/map.h"
#include "lib/pkg/queue/cir_queue.h"

namespace {

conc::Map<std::string, int>& SharedMap() {
  static auto* m = [] {
    auto* m = new conc::Map<std::string, int>();
    for (int i = 0; i < 1024; ++i) m->Store("device-" + std::to_string(i), i);
    m->Range([](const std::string&, int) { return true; });  // promote: reads take the view
    return m;
  }();
  return *m;
}

void BM_MapLoadHit(benchmark::State& state) {
  auto& m = SharedMap();
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back("device-" + std::to_string((i * 7 + state.thread_index()) % 1024));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Load(keys[i++ & 1023]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapLoadHit)->Threads(1)->Threads(4)->UseRealTime();

void BM_MapStoreExisting(benchmark::State& state) {
  auto& m = SharedMap();
  std::string key = "device-" + std::to_string(state.thread_index() * 100);
  int v = 0;
  for (auto _ : state) m.Store(key, ++v);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapStoreExisting)->Threads(1)->Threads(4)->UseRealTime();

void BM_MapNewKeys(benchmark::State& state) {
  for (auto _ : state) {
    conc::Map<int, int> m;
    for (int i = 0; i < state.range(0); ++i) m.Store(i, i);
    for (int i = 0; i < state.range(0); ++i) benchmark::DoNotOptimize(m.Load(i));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapNewKeys)->Arg(1000);

void BM_ChanSendRecv(benchmark::State& state) {
  conc::Chan<int> ch(64);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanSendRecv);

void BM_CirQueuePush(benchmark::State& state) {
  queue::CirQueue<int> q(100);
  int i = 0;
  for (auto _ : state) q.Push(++i);
  benchmark::DoNotOptimize(q.Range());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CirQueuePush);

}  // namespace

BENCHMARK_MAIN();
