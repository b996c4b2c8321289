// PS-over-RTP ingest on one core: RTP parse, reorder, unit gathering, PS demux and picture
// assembly of a 4 Mbit/s stream with 1% loss and reordering, in packets per second.
#include <benchmark/benchmark.h>

#include "bench/ps_ingest/ps_ingest_stream.h"
#include "vidadedav/pkg/gb28181/mediaserver/ps_unpacker.h"

namespace {

void BM_PsIngestUdp(benchmark::State& state) {
  static const auto pkts = psbench::LossyPackets(20, 4.0);
  size_t bytes = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto u = mediaserver::NewPsUnpacker("bench");
    u->SetNetwork("udp");
    u->WithSnapshotSink([](const std::string&, base::SharedBytes) {});
    u->WithOnAvPacket([&](base::AvPacket) { ++frames; });
    state.ResumeTiming();
    for (const auto& p : pkts) {
      benchmark::DoNotOptimize(u->FeedRtpPacket(p.raw, nullptr));
      bytes += p.raw.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pkts.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["avpackets"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PsIngestUdp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
