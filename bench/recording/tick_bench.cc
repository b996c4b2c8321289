// The recording-plan tick: one whole pass (snapshot of the bindings, their answers, every
// callback on the blocking pool in processor-count slots, the pass's end) over n bindings.
// The timer is fired by hand so that only the pass itself is timed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "bench/recording/plan_fill.h"
#include "lib/recording/core/record/plan.h"

namespace {

class HandTimer {
 public:
  struct Pending final : conc::Delayed {
    std::function<void()> fn;
    bool Stop() override { return true; }
  };
  record::TickOptions Options() {
    record::TickOptions o;
    o.after = [this](std::chrono::nanoseconds, std::function<void()> fn) {
      auto p = std::make_shared<Pending>();
      p->fn = std::move(fn);
      std::lock_guard l(mu_);
      pending_ = p;
      cv_.notify_all();
      return p;
    };
    return o;
  }
  // Fires the armed timer and waits until the pass it started has armed the next one.
  void Pass() {
    std::shared_ptr<Pending> p;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return pending_ != nullptr; });
      p = std::move(pending_);
    }
    p->fn();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return pending_ != nullptr; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Pending> pending_;
};

// n device channels over ten templates.
void Fill(record::RecordPlanHandler& h, int n) {
  planbench::Fill(h, n, [](int i) { return planbench::DeviceID(i) + "_34020000001310" + std::to_string(100000 + i); });
}

void BM_TickPass(benchmark::State& state) {
  record::RecordPlanHandler h;
  Fill(h, static_cast<int>(state.range(0)));
  HandTimer timer;
  std::atomic<std::int64_t> on{0};
  // The device core's answer for a channel that is already playing: a look-up and a return.
  auto tick = h.StartTickCheckLive(conc::Background(), [&](const std::string& ch, bool rec) {
    if (rec && !ch.empty()) on.fetch_add(1, std::memory_order_relaxed);
  }, timer.Options());
  for (auto _ : state) timer.Pass();
  tick->Stop();
  benchmark::DoNotOptimize(on.load());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TickPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
