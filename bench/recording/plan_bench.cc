// The recording plan handler: one live-check pass over many bindings, and the single look-up
// a stream report makes. Both read only the in-memory mirror.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/recording/plan_fill.h"
#include "lib/recording/core/record/plan.h"

namespace {

// n channels spread over the three built-in schedules and seven more.
void Fill(record::RecordPlanHandler& h, int n) { planbench::Fill(h, n, planbench::DeviceID); }

void BM_CheckLivePass(benchmark::State& state) {
  record::RecordPlanHandler h;
  Fill(h, static_cast<int>(state.range(0)));
  const orm::Time at = orm::Time::Date(2026, 12, 16, 10, 0, 0, 0, orm::Zone::Local());
  std::int64_t on = 0;
  for (auto _ : state) {
    h.CheckLive(at, [&](const std::string&, bool rec) { on += rec; });
  }
  benchmark::DoNotOptimize(on);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckLivePass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_IsRecordingNow(benchmark::State& state) {
  record::RecordPlanHandler h;
  Fill(h, 10000);
  const std::string ch = planbench::DeviceID(4321);
  for (auto _ : state) benchmark::DoNotOptimize(h.IsRecording(ch));
}
BENCHMARK(BM_IsRecordingNow);

}  // namespace
BENCHMARK_MAIN();
