// tcmalloc (gperftools) as the allocator: its sampled heap profile, report and figures.
#include <cstdlib>
#include <cstring>

#include <gperftools/malloc_extension.h>

#include "platform/profiler/profiler.h"

// tcmalloc reads its sampling period from the environment only, before main runs; the flag
// behind it is the one place to set it later (gperftools 2.10 re-reads it at each sample point).
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter;
}

namespace profiler {

bool HeapAvailable() { return true; }

void EnableHeapSampling() {
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") == nullptr)
    FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter = 512 * 1024;
}

void ReturnFreedMemory() {
  if (std::getenv("TCMALLOC_AGGRESSIVE_DECOMMIT") == nullptr)
    MallocExtension::instance()->SetNumericProperty("tcmalloc.aggressive_memory_decommit", 1);
  // The threads' caches keep tcmalloc's default bound (32 MB in all). A 4 MB bound kept about
  // 60 MB less after bursts of streams, but with hundreds of streams it sent the loops through
  // the shared lists' locks for every buffer: they fell so far behind that the kernel dropped
  // what the GB28181 cameras sent over UDP. TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES still sets it.
}

void ReleaseThreadCache() {
  MallocExtension::instance()->MarkThreadTemporarilyIdle();
  MallocExtension::instance()->ReleaseFreeMemory();
}

std::string HeapSample() {
  std::string s;
  MallocExtension::instance()->GetHeapSample(&s);
  return s;
}

std::optional<HeapFigures> AllocatorHeap() {
  HeapFigures f;
  auto* m = MallocExtension::instance();
  size_t v = 0;
  if (m->GetNumericProperty("generic.current_allocated_bytes", &v)) f.allocated = v;
  if (m->GetNumericProperty("generic.heap_size", &v)) f.heap_size = v;
  if (m->GetNumericProperty("tcmalloc.pageheap_free_bytes", &v)) f.free = v;
  if (m->GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &v)) f.unmapped = v;
  if (m->GetNumericProperty("tcmalloc.thread_cache_free_bytes", &v)) f.thread_caches = v;
  return f;
}

std::string AllocatorStats() {
  std::string s(64 * 1024, '\0');
  MallocExtension::instance()->GetStats(s.data(), static_cast<int>(s.size()));
  s.resize(std::strlen(s.c_str()));
  return "heap profile: allocator statistics (tcmalloc)\n\n" + s;
}

}  // namespace profiler
