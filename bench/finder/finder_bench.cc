// The expiring file store's disk guard over many files: one pass with the limit always
// reached removes every file in steps of five, so its cost shows how it grows with the
// number of files (a linear pass costs the same per file at 10,000 and at 100,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"

namespace fs = std::filesystem;

namespace {

// The guard logs every step; the figure is about the pass, not the log.
class Discard : public slog::Handler {
 public:
  bool Enabled(slog::Level) const override { return false; }
  void Handle(const slog::Record&) override {}
  std::shared_ptr<slog::Handler> WithAttrs(std::span<const slog::Attr>) const override { return nullptr; }
};

void BM_DiskGuardPass(benchmark::State& state) {
  slog::SetDefault(slog::Logger(std::make_shared<Discard>()));
  fs::path root = fs::temp_directory_path() / ("finder-bench-" + std::to_string(::getpid()));
  auto e = finder::NewEngine(root.string(), std::chrono::hours(24));
  e->SetDiskUsagePercentLimit(0.0f);  // always reached: the pass runs until the list is used up
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i) {
      // Recording segments: one folder a day, about a thousand segments each.
      fs::path dir = root / ("2026" + std::to_string(1000 + i / 1000));
      if (i % 1000 == 0) fs::create_directories(dir);
      std::ofstream(dir / (std::to_string(1700000000000LL + i * 20000LL) + "-20000.ts"));
    }
    state.ResumeTiming();
    e->DiskUsagePass();
  }
  state.SetItemsProcessed(state.iterations() * n);
  e->Close();
  fs::remove_all(root);
}
BENCHMARK(BM_DiskGuardPass)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
