// Upload throughput of the recording library's object-storage client on loopback: 1 MB
// segments (4 s at 2 Mbit/s) put by N parallel workers, as the stream server's storage
// workers do. Needs a running S3-compatible server; s3_upload.sh starts one and runs this.
//   REC_BENCH_S3_ENDPOINT, REC_BENCH_S3_KEY, REC_BENCH_S3_SECRET, REC_BENCH_S3_BUCKET
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/recording/cloud/s3.h"

namespace {

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

void BM_PutObject(benchmark::State& state) {
  std::string ep = Env("REC_BENCH_S3_ENDPOINT");
  if (ep.empty()) {
    state.SkipWithError("REC_BENCH_S3_ENDPOINT not set (run bench/recording/s3_upload.sh)");
    return;
  }
  std::string bucket = Env("REC_BENCH_S3_BUCKET");
  cloud::S3Mannager m{
      cloud::NewSession(Env("REC_BENCH_S3_KEY"), Env("REC_BENCH_S3_SECRET"), "us-east-1", ep, bucket, ""), bucket,
      ""};
  const int workers = static_cast<int>(state.range(0));
  const int perIteration = 64;
  std::vector<uint8_t> body(1 << 20, 0x47);
  std::atomic<int64_t> failed{0};
  int64_t round = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < workers; ++w)
      ts.emplace_back([&] {
        for (int i; (i = next++) < perIteration;) {
          auto r = m.PutObject(std::chrono::steady_clock::now() + std::chrono::seconds(60),
                               cloud::DeviceParamsInput{"bench", "c1", "r/31", ""},
                               "20260305/" + std::to_string(1772668800000 + (round * perIteration + i) * 4000) +
                                   "-4000.mp4",
                               body);
          if (!r) ++failed;
        }
      });
    for (auto& t : ts) t.join();
    ++round;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * perIteration * static_cast<int64_t>(body.size()));
  state.counters["failed"] = static_cast<double>(failed.load());
}
BENCHMARK(BM_PutObject)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
