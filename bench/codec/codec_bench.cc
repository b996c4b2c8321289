// Per-frame NAL walking (must not allocate per NAL unit) and parameter-set parsing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/av1/sequence_header.h"
#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/avc/sps.h"
#include "vidadedav/pkg/hevc/hevc.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations so the walkers' "no allocation per NAL unit" shows in the report.
static std::atomic<uint64_t> g_allocs{0};
// Replaces the allocator for the whole program, so allocations in library code count too. Relaxed
// order is enough for a plain tally. A request for zero bytes becomes one byte because malloc(0)
// may return null, which would look like a failure.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form instead of the plain one; both must match the malloc
// above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A frame like an encoder's: SPS, PPS, SEI and slices of the given sizes, payload bytes
// random but escaped so that no start code appears inside a unit.
std::vector<uint8_t> MakeFrame(const std::vector<size_t>& sizes, bool annexb) {
  // The fixed seed gives both framings the same units.
  std::mt19937 rng(42);
  std::vector<uint8_t> out;
  for (size_t sz : sizes) {
    std::vector<uint8_t> unit;
    int zeros = 0;
    // Each unit gets the same header byte, including those that stand in for parameter sets; only
    // the sizes differ.
    unit.push_back(0x65);
    while (unit.size() < sz) {
      // About a quarter of the bytes are forced to zero, so the escape below is needed often.
      uint8_t b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
      // After two zeros a byte of 3 or less gets a 3 put before it: 00 00 01 becomes 00 00 03 01.
      // Both bytes go in during one pass, so a unit can end one byte longer than asked.
      if (zeros >= 2 && b <= 3) {
        unit.push_back(3);
        zeros = 0;
      }
      unit.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    // A zero at the end would run into the next start code and blur where the unit stops.
    if (unit.back() == 0) unit.back() = 0x80;
    if (annexb) {
      out.insert(out.end(), {0, 0, 0, 1});
    } else {
      // The other framing puts a four-byte big-endian length before the unit: 700 bytes give 00 00
      // 02 BC.
      uint32_t n = static_cast<uint32_t>(unit.size());
      out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// The size covers the slices alone; the three small units add 733 bytes. For 64 KiB there are four
// slices of 16 KiB, seven units in all; for 4 KiB one slice, so four units.
std::vector<size_t> FrameShape(int64_t kib) {
  // parameter sets and an SEI, then the slices of the picture
  std::vector<size_t> s = {27, 6, 700};
  size_t rest = static_cast<size_t>(kib) * 1024;
  while (rest > 0) {
    size_t n = std::min<size_t>(rest, 16 * 1024);
    s.push_back(n);
    rest -= n;
  }
  return s;
}

template <bool kAnnexb>
void BM_IterateNalu(benchmark::State& state) {
  auto frame = MakeFrame(FrameShape(state.range(0)), kAnnexb);
  size_t units = 0;
  // Read after the frame is built, so the allocations made for the test data are left out.
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    size_t n = 0, bytes = 0;
    // The visitor gets a view into the frame, and adding up the sizes gives the loop a result that
    // depends on each unit.
    auto visit = [&](std::span<const uint8_t> u) {
      ++n;
      bytes += u.size();
    };
    vornikerrors::Error err = kAnnexb ? avc::IterateNaluAnnexb(frame, visit) : avc::IterateNaluAvcc(frame, visit);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(bytes);
    units = n;
  }
  uint64_t allocs = g_allocs.load() - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units));
  state.counters["nalus"] = static_cast<double>(units);
  // Compare this figure across the frame sizes: if it stays level while the number of units rises
  // from 4 to 35, the walker does not allocate per unit.
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IterateNalu<true>)->Name("BM_IterateNaluAnnexb")->Arg(4)->Arg(64)->Arg(512);
BENCHMARK(BM_IterateNalu<false>)->Name("BM_IterateNaluAvcc")->Arg(4)->Arg(64)->Arg(512);

const std::vector<uint8_t> kAvcSps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x44, 0x00,
                                      0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x60, 0xc6, 0x58};
const std::vector<uint8_t> kHevcSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                                       0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3f, 0xa0, 0x05, 0x12, 0x01,
                                       0x71, 0xc9, 0x26, 0x59, 0x59, 0xa4, 0x93, 0x2b, 0xc0, 0x5a, 0x02,
                                       0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x3c, 0x10};
const std::vector<uint8_t> kHevcVps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                                       0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3f, 0x95, 0x98, 0x09};
const std::vector<uint8_t> kHevcPps = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};
const std::vector<uint8_t> kAv1Seq = {0x0a, 0x0b, 0x00, 0x00, 0x00, 0x0c, 0xc5, 0x03, 0x69, 0x36, 0xbe, 0x40, 0x10};

void BM_ParseSpsH264(benchmark::State& state) {
  for (auto _ : state) {
    // A new context for each pass, so no field is left over from the parse before; the H.265 and
    // AV1 benchmarks do the same.
    avc::SpsContext ctx;
    auto err = avc::ParseSps(kAvcSps, ctx);
    benchmark::DoNotOptimize(ctx.Width);
    if (err) state.SkipWithError("parse");
  }
}
BENCHMARK(BM_ParseSpsH264);

void BM_ParseSpsH265(benchmark::State& state) {
  for (auto _ : state) {
    hevc::SpsContext ctx;
    auto err = hevc::ParseSps(kHevcSps, ctx);
    benchmark::DoNotOptimize(ctx.Width);
    if (err) state.SkipWithError("parse");
  }
}
BENCHMARK(BM_ParseSpsH265);

void BM_BuildSeqHeaderH265(benchmark::State& state) {
  for (auto _ : state) {
    // The result is made and destroyed within the iteration, so releasing it is timed as well as
    // building it.
    auto h = hevc::BuildSeqHeaderFromVpsSpsPps(kHevcVps, kHevcSps, kHevcPps);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_BuildSeqHeaderH265);

void BM_Av1SequenceHeader(benchmark::State& state) {
  for (auto _ : state) {
    av1::OBUSequenceHeader h;
    auto err = h.Unmarshal(kAv1Seq);
    benchmark::DoNotOptimize(h.MaxFrameWidthMinus1);
    if (err) state.SkipWithError("parse");
  }
}
BENCHMARK(BM_Av1SequenceHeader);

}  // namespace

BENCHMARK_MAIN();
