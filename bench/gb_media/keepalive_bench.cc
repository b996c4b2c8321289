// The stream keep-alive's report intake at 1,000 and 5,000 streams: one report finds its
// record by stream name through the store's name index and updates it. A whole round (one
// report per stream) should grow linearly with the streams, not with their square.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "lib/gbsdk/pkg/gosip/stream.h"

namespace {

std::string Name(int i) { return "34020000001320000001_3402000000131" + std::to_string(1000000 + i); }

void BM_KeepaliveRound(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  gosip::StreamDB db(std::filesystem::temp_directory_path() / "no_such_dir_gb_bench" / ".streams.dat");
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<gosip::Stream>();
    s->DeviceID = "34020000001320000001";
    s->ChannelID = "3402000000131" + std::to_string(1000000 + i);
    s->VAZStreamName = Name(i);
    db.Store(gosip::LiveKey(s->ChannelID, s->DeviceID), s);
  }
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      const auto key = db.KeyByName(Name(i));
      auto s = db.Load(key);
      s->Unstable = 0;
      s->LastKeepaliveAt = gosip::Time(std::chrono::seconds(i));
      db.Store(key, s);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KeepaliveRound)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// A keep-alive pass walks a copy of the store once.
void BM_KeepalivePassWalk(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  gosip::StreamDB db(std::filesystem::temp_directory_path() / "no_such_dir_gb_bench" / ".streams.dat");
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<gosip::Stream>();
    s->ChannelID = "c" + std::to_string(i);
    db.Store(gosip::LiveKey(s->ChannelID, "d"), s);
  }
  for (auto _ : state) {
    int64_t unstable = 0;
    db.Range([&](const std::string&, const std::shared_ptr<gosip::Stream>& s) {
      unstable += s->Unstable;
      return true;
    });
    benchmark::DoNotOptimize(unstable);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KeepalivePassWalk)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
