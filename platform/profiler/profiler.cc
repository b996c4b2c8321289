#include "platform/profiler/profiler.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#if OMBRINO_CPU_PROFILER
#include <gperftools/profiler.h>
#endif
#if OMBRINO_TCMALLOC
#include <gperftools/malloc_extension.h>
// tcmalloc reads its sampling period from the environment only, before main runs; the flag
// behind it is the one place to set it later (gperftools 2.10 re-reads it at each sample point).
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter;
}
#endif

namespace profiler {

namespace {

std::atomic<bool> cpu_busy{false};

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

bool CpuAvailable() { return OMBRINO_CPU_PROFILER != 0; }
bool HeapAvailable() { return OMBRINO_TCMALLOC != 0; }

void EnableHeapSampling() {
#if OMBRINO_TCMALLOC
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") == nullptr)
    FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter = 512 * 1024;
#endif
}

void ReturnFreedMemory() {
#if OMBRINO_TCMALLOC
  if (std::getenv("TCMALLOC_AGGRESSIVE_DECOMMIT") == nullptr)
    MallocExtension::instance()->SetNumericProperty("tcmalloc.aggressive_memory_decommit", 1);
  // The threads' caches keep tcmalloc's default bound (32 MB in all). A 4 MB bound kept about
  // 60 MB less after bursts of streams, but with hundreds of streams it sent the loops through
  // the shared lists' locks for every buffer: they fell so far behind that the kernel dropped
  // what the GB28181 cameras sent over UDP. TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES still sets it.
#endif
}

void ReleaseThreadCache() {
#if OMBRINO_TCMALLOC
  MallocExtension::instance()->MarkThreadTemporarilyIdle();
  MallocExtension::instance()->ReleaseFreeMemory();
#endif
}

CpuResult ProfileCpu(std::chrono::milliseconds d, const std::function<bool()>& stop) {
#if OMBRINO_CPU_PROFILER
  if (cpu_busy.exchange(true)) return {"", "cpu profiling already in use"};
  struct Release {
    ~Release() { cpu_busy.store(false); }
  } release;
  // The profiler writes to a file by name: a private temporary one, read back and removed.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombrino-cpu-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return {"", fmt::format("temporary file: {}", std::strerror(errno))};
  struct Remove {
    int fd;
    const std::string& path;
    ~Remove() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } remove{fd, path};
  if (!ProfilerStart(path.c_str())) return {"", "cpu profiling already in use"};
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end && !(stop && stop())) {
    auto left = end - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
  ProfilerStop();
  ::lseek(fd, 0, SEEK_SET);
  CpuResult r{ReadAll(fd), ""};
  if (r.profile.empty()) r.error = "the profiler wrote nothing";
  return r;
#else
  (void)d;
  (void)stop;
  return {"", "this build has no CPU profiler"};
#endif
}

bool CpuProfileRunning() { return cpu_busy.load(); }

std::string HeapSample() {
#if OMBRINO_TCMALLOC
  std::string s;
  MallocExtension::instance()->GetHeapSample(&s);
  return s;
#else
  return "";
#endif
}

std::optional<HeapFigures> TcmallocHeap() {
#if OMBRINO_TCMALLOC
  HeapFigures f;
  auto* m = MallocExtension::instance();
  size_t v = 0;
  if (m->GetNumericProperty("generic.current_allocated_bytes", &v)) f.allocated = v;
  if (m->GetNumericProperty("generic.heap_size", &v)) f.heap_size = v;
  if (m->GetNumericProperty("tcmalloc.pageheap_free_bytes", &v)) f.free = v;
  if (m->GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &v)) f.unmapped = v;
  if (m->GetNumericProperty("tcmalloc.thread_cache_free_bytes", &v)) f.thread_caches = v;
  return f;
#else
  return std::nullopt;
#endif
}

std::string AllocatorStats() {
#if OMBRINO_TCMALLOC
  std::string s(64 * 1024, '\0');
  MallocExtension::instance()->GetStats(s.data(), static_cast<int>(s.size()));
  s.resize(std::strlen(s.c_str()));
  return "heap profile: allocator statistics (tcmalloc)\n\n" + s;
#else
  struct mallinfo2 mi = mallinfo2();
  std::string s = fmt::format(
      "heap profile: allocator statistics\n"
      "# arena = {}\n# ordblks = {}\n# smblks = {}\n# hblks = {}\n# hblkhd = {}\n"
      "# fsmblks = {}\n# uordblks = {}\n# fordblks = {}\n# keepcost = {}\n\n",
      mi.arena, mi.ordblks, mi.smblks, mi.hblks, mi.hblkhd, mi.fsmblks, mi.uordblks, mi.fordblks, mi.keepcost);
  char* buf = nullptr;
  size_t len = 0;
  if (FILE* f = open_memstream(&buf, &len)) {
    malloc_info(0, f);
    std::fclose(f);
    s.append(buf, len);
    std::free(buf);
  }
  return s;
#endif
}

}  // namespace profiler
