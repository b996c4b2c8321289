// The segment index and merged downloads: a day of 21,600 segments (4 s each) listed from
// the day-folder cache and after the recorder added one, its playback playlist, and the
// merge of 1 h of 2 Mbit/s fMP4 segments (throughput, and the peak RSS it adds).
//
//   bench/record_index_bench [--benchmark_filter=...]
// Merge input: REC_BENCH_SEGMENT names one 4 s fMP4 segment (ftyp, moov, moof/mdat); without
// it one is made with ffmpeg (testsrc2, 2 Mbit/s, 2 s GOP, B-frames, 44.1 kHz AAC).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "lib/recording/cloud/fmp4.h"
#include "lib/recording/cloud/index.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDaySegments = 21'600;

int64_t DayStartMs() {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

// <tmp>/root/d1/c1/20260305 with a full day of empty segment files.
struct Day {
  fs::path root;
  int64_t t0 = DayStartMs();
  Day() {
    root = fs::temp_directory_path() / ("rec_index_bench_" + std::to_string(::getpid()));
    fs::path day = root / "d1" / "c1" / cloud::DayOf(t0);
    fs::create_directories(day);
    for (int i = 0; i < kDaySegments; ++i)
      std::ofstream(day / (std::to_string(t0 + int64_t{i} * 4000) + "-4000.mp4"));
  }
  ~Day() { fs::remove_all(root); }
  cloud::File Chan() const { return {"d1", "c1", root.string(), ""}; }
};

Day& TheDay() {
  static Day d;
  return d;
}

void BM_DayListingCached(benchmark::State& state) {
  Day& d = TheDay();
  auto f = d.Chan();
  timespec old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
  ::utimensat(AT_FDCWD, (d.root / "d1" / "c1" / cloud::DayOf(d.t0)).c_str(), old, 0);
  (void)f.GetTsListByDay(d.t0, d.t0 + 86'399'999);
  size_t n = 0;
  for (auto _ : state) {
    auto l = f.GetTsListByDay(d.t0, d.t0 + 86'399'999);
    n = l->size();
    benchmark::DoNotOptimize(l);
  }
  state.counters["segments"] = static_cast<double>(n);
}
BENCHMARK(BM_DayListingCached)->Unit(benchmark::kMillisecond);

// The recorder adds a segment before every listing: the folder is walked again.
void BM_DayListingAfterNewSegment(benchmark::State& state) {
  Day& d = TheDay();
  auto f = d.Chan();
  fs::path day = d.root / "d1" / "c1" / cloud::DayOf(d.t0);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path extra = day / (std::to_string(d.t0 + 86'000'000 + i++) + "-1.mp4");
    std::ofstream{extra};
    state.ResumeTiming();
    auto l = f.GetTsListByDay(d.t0, d.t0 + 86'399'999);
    benchmark::DoNotOptimize(l);
    state.PauseTiming();
    fs::remove(extra);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DayListingAfterNewSegment)->Unit(benchmark::kMillisecond);

void BM_DayPlaylist(benchmark::State& state) {
  Day& d = TheDay();
  auto l = d.Chan().GetTsListByDay(d.t0, d.t0 + 86'399'999);
  std::vector<std::string> urls;
  for (const auto& p : *l) urls.push_back("http://192.168.1.10:28080/api/records/hls/" + p);
  size_t bytes = 0;
  for (auto _ : state) {
    auto pl = cloud::GeneranM3u8(urls);
    bytes = pl->size();
    benchmark::DoNotOptimize(pl);
  }
  state.counters["segments"] = static_cast<double>(urls.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DayPlaylist)->Unit(benchmark::kMillisecond);

long MaxRssKb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string Segment() {
  if (const char* p = std::getenv("REC_BENCH_SEGMENT")) return p;
  // The folder goes when the program ends.
  static struct Made {
    fs::path dir = fs::temp_directory_path() / ("rec_merge_bench_" + std::to_string(::getpid()));
    ~Made() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } folder;
  static std::string made = [] {
    const fs::path& dir = folder.dir;
    fs::create_directories(dir);
    std::string cmd = "cd '" + dir.string() +
                      "' && ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi "
                      "-i sine=frequency=440:sample_rate=44100 -t 4 -c:v libx264 -preset ultrafast -b:v 2M -maxrate 2M "
                      "-bufsize 2M -g 50 -bf 2 -c:a aac -movflags frag_keyframe+empty_moov+default_base_moof seg.mp4";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return (dir / "seg.mp4").string();
  }();
  return made;
}

// 900 parts of 4 s: one hour. The part is the same file each time (from the page cache).
void BM_MergeOneHour(benchmark::State& state) {
  std::string seg = Segment();
  if (seg.empty()) {
    state.SkipWithError("no segment (ffmpeg missing?)");
    return;
  }
  fs::path out = fs::path(seg).parent_path() / "merged.mp4";
  uint64_t bytes = 0;
  long rssBefore = MaxRssKb();
  for (auto _ : state) {
    std::FILE* o = std::fopen(out.c_str(), "w+b");
    cloud::Fmp4 m(o);
    for (int i = 0; i < 900; ++i) {
      std::FILE* p = std::fopen(seg.c_str(), "rb");
      auto r = m.ProcessMP4(p);
      std::fclose(p);
      if (!r) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
    bytes += m.Written();
    std::fclose(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["file_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
  state.counters["rss_growth_MB"] = static_cast<double>(MaxRssKb() - rssBefore) / 1024.0;
  fs::remove(out);
}
BENCHMARK(BM_MergeOneHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
