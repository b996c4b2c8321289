// CPU and heap profiles in pprof's format: gperftools' CPU profiler (libprofiler) in every
// build; the sampled heap profile from the allocator where it has one (jemalloc, the release
// allocator, or tcmalloc; not glibc, nor the sanitizer build, where ASan brings its own).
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

// Turns on the allocator's allocation sampling (one sample per 512 KiB allocated, on average):
// tcmalloc's unless TCMALLOC_SAMPLE_PARAMETER is set; jemalloc's is set before main (its
// malloc_conf; MALLOC_CONF=lg_prof_sample:N changes it). Call first thing in main.
void EnableHeapSampling();

// Lets the allocator give freed pages back to the system soon: tcmalloc's aggressive decommit
// unless TCMALLOC_AGGRESSIVE_DECOMMIT is set; jemalloc's decay by its background thread is set
// before main. Call first thing in main.
void ReturnFreedMemory();

// Hands the calling thread's allocator cache back to the shared lists, and their free pages
// back to the system (an allocator keeps a thread's cache until that thread allocates or frees
// again: a loop that served many players and then idles would hold it for good). No-op
// with glibc.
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

// The sampled heap profile (in-use objects) in gperftools' text format, which google-pprof
// reads; "" where the allocator has none.
std::string HeapSample();
// The allocator's own statistics as text: a summary and jemalloc's or tcmalloc's report, or
// glibc's mallinfo2 and malloc_info.
std::string AllocatorStats();

// The allocator's own figures (glibc's mallinfo2 sees nothing of a heap another allocator
// runs); nothing with glibc.
struct HeapFigures {
  uint64_t allocated = 0;  // bytes handed out and not freed
  uint64_t heap_size = 0;  // bytes the allocator has taken from the system, given back ones included
  uint64_t free = 0;       // of those, free in the page heap and still mapped
  uint64_t unmapped = 0;   // of those, given back to the system
  uint64_t thread_caches = 0;  // free bytes in the threads' own caches
};
std::optional<HeapFigures> AllocatorHeap();

// GET /profile?seconds=N (default 30, at most kMaxCpuSeconds) and GET /heap. Each answers
// false, writing nothing, when this build has no such profiler, so the caller answers that.
bool ServeCpuProfile(http::Context& c);
bool ServeHeapProfile(http::Context& c);
// GET or POST /symbol as pprof asks it: "num_symbols: 1", then "<address> <name>" for each
// address of the POST body (or GET query) that names a function, addresses joined by "+".
void ServeSymbol(http::Context& c);

}  // namespace profiler
