// jemalloc as the allocator: its settings, its figures and report, its sampled heap profile
// (rewritten for google-pprof) and the hand-back of a loop's cache.
#include <fcntl.h>
#include <unistd.h>

#include <jemalloc/jemalloc.h>

#include <cstdlib>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/profiler/heap_text.h"
#include "platform/profiler/profiler.h"
#include "platform/profiler/symbols.h"

// Read by jemalloc before main; MALLOC_CONF in the environment overrides any of these.
// - A background thread gives freed pages back to the system within about a second
//   (dirty_decay_ms), with MADV_DONTNEED at once (muzzy_decay_ms:0), so the resident size
//   falls when players leave, without a trim on any loop.
// - One arena, and small per-thread caches (at most 16 objects of a small size, 4 of a large
//   one, nothing over 1 KiB): with an arena per CPU and the default caches, a thousand players
//   left each loop's cache and half-empty pages in every arena, 5 to 8 KB per player; these
//   kept the CPU of 200 RTMP publishers and of 1,000 HTTP-FLV players where it was.
//   A stream's frames and their wire forms (1 to 4 KiB for a camera's P-frames) are made on the
//   publisher's loop and freed on the player loop that writes them last, so with a bound of
//   4 KiB every loop that served players kept a full cache of those sizes: the caches grew by
//   about 600 KB when 100 RTMP players came, a third of what they cost. Those sizes are made a
//   few dozen times a second per stream, not per player, so the shared arena serves them at no
//   measurable cost.
// - The sampled heap profile of /debug/pprof/heap: one sample per 512 KiB allocated, on average.
extern "C" const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "narenas:1,tcache_max:1024,tcache_nslots_small_max:16,tcache_nslots_large:4,"
    "prof:true,prof_active:true,lg_prof_sample:19";

namespace profiler {

namespace {

template <class T>
T Ctl(const char* name, T fallback = T{}) {
  T v{};
  size_t n = sizeof v;
  return mallctl(name, &v, &n, nullptr, 0) == 0 ? v : fallback;
}

// The statistics are a snapshot taken at each epoch.
void Refresh() {
  uint64_t epoch = 1;
  size_t n = sizeof epoch;
  mallctl("epoch", &epoch, &n, &epoch, n);
}

#define ARENAS_ALL_STR_(n) #n
#define ARENAS_ALL_STR(n) ARENAS_ALL_STR_(n)
constexpr const char* kAllArenas = "stats.arenas." ARENAS_ALL_STR(MALLCTL_ARENAS_ALL) ".";

size_t ArenaStat(std::string_view name) {
  std::string full = std::string(kAllArenas) + std::string(name);
  return Ctl<size_t>(full.c_str());
}

// jemalloc's own frames at the top of a sampled stack: its sampling code, malloc and its
// siblings, and its operator new (google-pprof drops only the names it knows from tcmalloc).
bool JemallocName(std::string_view name) {
  for (std::string_view prefix : {"je_", "prof_", "imalloc", "void* fallback_impl", "void* newImpl", "operator new"})
    if (name.starts_with(prefix)) return true;
  for (std::string_view whole : {"malloc", "calloc", "realloc", "do_rallocx", "aligned_alloc", "posix_memalign", "memalign", "valloc"})
    if (name == whole) return true;
  return false;
}

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

bool HeapAvailable() {
  static const bool on = Ctl<bool>("opt.prof") && Ctl<bool>("prof.active");
  return on;
}

// The sampling and the return of freed pages are set up by malloc_conf, before main.
void EnableHeapSampling() {}
void ReturnFreedMemory() {}

void ReleaseThreadCache() {
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  // The pages this thread's arena freed go back now rather than at the next decay step.
  unsigned arena = 0;
  size_t n = sizeof arena;
  if (mallctl("thread.arena", &arena, &n, nullptr, 0) == 0) {
    std::string purge = fmt::format("arena.{}.purge", arena);
    mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
  }
}

std::string HeapSample() {
  if (!HeapAvailable()) return "";
  // jemalloc writes the dump to a file by name: a private temporary one, read back and removed.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombrino-heap-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  ::close(fd);
  const char* name = path.c_str();
  std::string dump;
  if (mallctl("prof.dump", nullptr, nullptr, &name, sizeof name) == 0) dump = ReadFile(path);
  ::unlink(path.c_str());
  // Names for the stacks' addresses, looked up together (one read of the symbol table).
  std::set<uint64_t> seen;
  PprofHeapFromJemalloc(dump, [&seen](uint64_t pc) { return seen.insert(pc), true; });
  std::vector<uint64_t> pcs(seen.begin(), seen.end());
  auto names = SymbolsAt(pcs);
  std::unordered_set<uint64_t> ours;
  for (size_t i = 0; i < pcs.size(); ++i)
    if (names[i] && JemallocName(*names[i])) ours.insert(pcs[i]);
  return PprofHeapFromJemalloc(dump, [&ours](uint64_t pc) { return ours.contains(pc); });
}

std::optional<HeapFigures> AllocatorHeap() {
  Refresh();
  HeapFigures f;
  f.allocated = Ctl<size_t>("stats.allocated");
  size_t mapped = Ctl<size_t>("stats.mapped");
  f.unmapped = Ctl<size_t>("stats.retained");
  f.heap_size = mapped + f.unmapped;
  f.free = mapped - std::min(mapped, f.allocated);
  f.thread_caches = ArenaStat("tcache_bytes");
  return f;
}

std::string AllocatorStats() {
  Refresh();
  const size_t page = Ctl<size_t>("arenas.page", 4096);
  struct Row {
    size_t bytes;
    const char* what;
  } rows[] = {
      {Ctl<size_t>("stats.allocated"), "Bytes in use by application (stats.allocated)"},
      {ArenaStat("tcache_bytes"), "Bytes in thread cache freelists (tcache_bytes)"},
      {Ctl<size_t>("stats.active") - std::min(Ctl<size_t>("stats.active"), Ctl<size_t>("stats.allocated")),
       "Bytes free in the pages in use (stats.active - stats.allocated)"},
      {ArenaStat("pdirty") * page, "Bytes in dirty pages not yet given back (pdirty)"},
      {ArenaStat("pmuzzy") * page, "Bytes in muzzy pages (pmuzzy)"},
      {Ctl<size_t>("stats.metadata"), "Bytes in malloc metadata (stats.metadata)"},
      {Ctl<size_t>("stats.resident"), "Actual memory used (stats.resident)"},
      {Ctl<size_t>("stats.mapped"), "Bytes mapped (stats.mapped)"},
      {Ctl<size_t>("stats.retained"), "Bytes released to OS (stats.retained)"},
  };
  std::string s = "heap profile: allocator statistics (jemalloc)\n\n";
  for (const auto& r : rows)
    s += fmt::format("MALLOC: {:14} ({:8.1f} MiB) {}\n", r.bytes, static_cast<double>(r.bytes) / (1 << 20), r.what);
  s += "\n";
  // The report itself, less the per-arena tables (the merged ones stay).
  malloc_stats_print([](void* out, const char* text) { static_cast<std::string*>(out)->append(text); }, &s, "a");
  return s;
}

}  // namespace profiler
