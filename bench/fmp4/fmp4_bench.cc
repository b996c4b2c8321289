// Fragment writing (moof + mdat of one GOP), init segment building and G.711 to FLAC.
#include <benchmark/benchmark.h>

#include "vidadedav/pkg/fmp4/init.h"
#include "vidadedav/pkg/fmp4/part.h"
#include "vidadedav/pkg/pcm/flac.h"

namespace {

std::vector<fmp4::PartSample> samples(size_t n, size_t size, int64_t stepNs, bool nonSync) {
  std::vector<fmp4::PartSample> v;
  for (size_t i = 0; i < n; ++i) {
    fmp4::PartSample s;
    s.Dts = static_cast<int64_t>(i) * stepNs;
    s.Duration = 3600;
    // Samples 0, 3, 6 and so on get no offset and the others 3600, one frame at 90 kHz, as a
    // stream with B-frames has.
    s.PTSOffset = i % 3 ? 3600 : 0;
    s.IsNonSyncSample = nonSync && i > 0;
    s.Payload = base::SharedBytes::Adopt(std::vector<uint8_t>(size, static_cast<uint8_t>(i)));
    v.push_back(std::move(s));
  }
  return v;
}

// One second of 25 fps video (args: video sample bytes) and 44.1 kHz AAC in one fragment.
void BM_MuxerPartEncode(benchmark::State& state) {
  auto video = samples(25, static_cast<size_t>(state.range(0)), 40000000, true);
  // 43 frames of 1024 samples at 44.1 kHz: 23219954 ns each, just under one second.
  auto audio = samples(43, 400, 23219954, true);
  size_t bytes = 0;
  for (auto _ : state) {
    fmp4::MuxerPart p(1, 44100);
    for (const auto& s : video) p.WriteVideo(s);
    for (const auto& s : audio) p.WriteAudio(s);
    if (p.Encode(1000000000, false)) state.SkipWithError("encode failed");
    bytes += p.Bytes().size();
    benchmark::DoNotOptimize(p.Bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MuxerPartEncode)->Arg(2000)->Arg(20000)->Arg(200000);

void BM_FlacEncode160(benchmark::State& state) {
  pcm::Flac f(8000, pcm::kCodecIdG711A);
  std::vector<uint8_t> in(160);
  // The byte wraps at 256: i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(f.Encoder(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 160);
}
BENCHMARK(BM_FlacEncode160);

}  // namespace
BENCHMARK_MAIN();
