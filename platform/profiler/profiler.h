// CPU and heap profiles in pprof's format, from gperftools where the build carries it: the
// CPU profiler (libprofiler) in every build, the sampling heap profile only where tcmalloc is
// the allocator (not in the sanitizer build: ASan brings its own allocator).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/context.h"

namespace profiler {

bool CpuAvailable();
bool HeapAvailable();

// Turns on tcmalloc's allocation sampling (one sample per 512 KiB allocated, on average)
// unless TCMALLOC_SAMPLE_PARAMETER is set; call first thing in main. No-op without tcmalloc.
void EnableHeapSampling();

// Lets tcmalloc give freed pages back to the system at once (aggressive decommit) unless
// TCMALLOC_AGGRESSIVE_DECOMMIT is set: the memory of ended streams is returned instead of
// staying reserved. The threads' own free lists keep tcmalloc's bound (32 MB in all, or
// TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES). Call first thing in main. No-op without tcmalloc.
void ReturnFreedMemory();

// Hands the calling thread's allocator cache back to the shared lists, whose empty spans then
// go back to the system (tcmalloc keeps a thread's cache, up to 4 MB, until that thread frees
// again: a loop that served many players and then idles would hold it for good). No-op
// without tcmalloc.
void ReleaseThreadCache();

// Longest CPU profile a request may ask for.
inline constexpr int kMaxCpuSeconds = 300;

// Runs the CPU profiler for d, or until stop() answers true (checked every 100 ms), and
// answers the profile. Blocks the calling thread: call it from a thread that may block.
// Fails when another profile is running or the profiler cannot start.
struct CpuResult {
  std::string profile;
  std::string error;
};
CpuResult ProfileCpu(std::chrono::milliseconds d, const std::function<bool()>& stop);
bool CpuProfileRunning();

// The sampled heap profile (in-use objects) in pprof's text format; "" without tcmalloc.
std::string HeapSample();
// The allocator's own statistics as text (tcmalloc's report, or glibc's mallinfo2 and malloc_info).
std::string AllocatorStats();

// tcmalloc's own figures (glibc's mallinfo2 sees nothing of a heap tcmalloc runs); nothing
// without tcmalloc.
struct HeapFigures {
  uint64_t allocated = 0;  // bytes handed out and not freed
  uint64_t heap_size = 0;  // bytes the allocator has taken from the system, given back ones included
  uint64_t free = 0;       // of those, free in the page heap and still mapped
  uint64_t unmapped = 0;   // of those, given back to the system
  uint64_t thread_caches = 0;  // free bytes in the threads' own caches
};
std::optional<HeapFigures> TcmallocHeap();

// GET /profile?seconds=N (default 30, at most kMaxCpuSeconds) and GET /heap. Each answers
// false, writing nothing, when this build has no such profiler, so the caller answers that.
bool ServeCpuProfile(http::Context& c);
bool ServeHeapProfile(http::Context& c);
// GET or POST /symbol as pprof asks it: "num_symbols: 1", then "<address> <name>" for each
// address of the POST body (or GET query) that names a function, addresses joined by "+".
void ServeSymbol(http::Context& c);

}  // namespace profiler
