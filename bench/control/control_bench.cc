// CPU of the stream server's per-stream housekeeping and recording:
//  - the one-second tick of many groups (each with an in-process input and two players);
//  - record-plan recording of one 4 Mbit/s stream, one media second per iteration.
// Process CPU is measured, so work the tick hands to helper tasks counts too.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "bench/group_bench/msg_player.h"
#include "bench/hls/live_stream.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/null_group_observer.h"

namespace {

namespace fs = std::filesystem;
using NullObserver = logic::NullGroupObserver;

// A clock that never moves, so the groups' own tick tasks stay quiet and only the benchmark ticks.
mock::Clock* StillClock() {
  static auto* c = mock::NewFakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(1765800000))).release();
  return c;
}

// One iteration: every group's Tick once (one second of ticking for all of them). Second
// argument 1 = the default intervals of the player sweep and statistics refresh, 0 = both
// switched off (what the tick costs without them).
void BM_TickGroups(benchmark::State& state) {
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);
  auto conf = std::make_shared<logic::Config>();
  conf->GopCacheConfig.GopNum = 1;
  if (state.range(1) == 0) conf->CheckSessionDisposeInterval = conf->UpdateSessionStateInterval = 0;
  NullObserver obs;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<logic::Group>> groups;
  std::vector<std::shared_ptr<logic::ICustomizePubSessionContext>> pubs;
  std::vector<std::shared_ptr<groupbench::MsgPlayer>> subs;
  auto headers = livestream::Headers();
  auto first = livestream::OneSecond(0);
  for (int i = 0; i < n; ++i) {
    logic::GroupOption opt;
    opt.Clock = StillClock();
    auto g = logic::NewGroup("live", "cam" + std::to_string(i), conf, opt, &obs);
    auto [pub, err] = g->AddCustomizePubSession(g->StreamName());
    for (const auto& m : headers) pub->FeedRtmpMsg(m);
    for (int k = 0; k < 2; ++k) {
      subs.push_back(std::make_shared<groupbench::MsgPlayer>("SRTSUB" + std::to_string(i * 2 + k)));
      g->AddSrtSubSession(subs.back());
    }
    pub->FeedRtmpMsg(first.front());  // a key frame: the players are playing
    pubs.push_back(pub);
    groups.push_back(std::move(g));
  }
  uint32_t tick = 0;
  for (auto _ : state) {
    ++tick;
    for (auto& g : groups) g->Tick(tick);
  }
  state.counters["groups"] = n;
  for (auto& g : groups) g->Dispose();
}
BENCHMARK(BM_TickGroups)->Args({2000, 1})->Args({2000, 0})->Iterations(60)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// One iteration: one media second of the 4 Mbit/s stream into a group; arg 0 = recording off
// (the baseline), 1 = TS recording, 2 = MP4 recording.
void BM_RecordPlan(benchmark::State& state) {
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);
  static const char* kFormats[] = {"ts", "ts", "mp4"};
  const int mode = static_cast<int>(state.range(0));
  fs::path root = fs::temp_directory_path() / ("control_bench_rec_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto conf = std::make_shared<logic::Config>();
  conf->GopCacheConfig.GopNum = 1;
  conf->Bootstrap.Storage.Path = root.string();
  conf->Bootstrap.Storage.FragmentDurationS = 10;
  conf->Bootstrap.Storage.Format = kFormats[mode];
  NullObserver obs;
  logic::GroupOption opt;
  opt.Clock = StillClock();
  auto g = logic::NewGroup("live", "dev1_ch1", conf, opt, &obs);
  auto [pub, err] = g->AddCustomizePubSession(g->StreamName());
  if (mode != 0) g->SetRecordPlanEnabled(true);
  for (const auto& m : livestream::Headers()) pub->FeedRtmpMsg(m);
  // The media is made before the loop; only the timestamps change.
  auto second = livestream::OneSecond(0);
  uint32_t startMs = 0;
  for (auto _ : state) {
    for (auto& m : second) {
      m.Header.TimestampAbs += startMs == 0 ? 0 : 1000;
      pub->FeedRtmpMsg(m);
    }
    startMs += 1000;
  }
  state.SetLabel(mode == 0 ? "off" : kFormats[mode]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * livestream::PayloadBytes(second)));
  state.counters["recording"] = g->RecordPlanEnabled() ? 1 : 0;
  uintmax_t bytes = 0;
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += e.file_size(), ++files;
  state.counters["files"] = static_cast<double>(files);
  state.counters["written_MB"] = static_cast<double>(bytes) / 1e6;
  g->Dispose();
  fs::remove_all(root);
}
// 300 media seconds per run (about 150 MB on disk while it runs).
BENCHMARK(BM_RecordPlan)->DenseRange(0, 2)->Iterations(300)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
