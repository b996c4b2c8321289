// glibc's malloc (or, in the sanitizer build, ASan's, which answers the same calls): no heap
// profile; its statistics from mallinfo2 and malloc_info.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/profiler/profiler.h"

namespace profiler {

bool HeapAvailable() { return false; }
void EnableHeapSampling() {}
void ReturnFreedMemory() {}
void ReleaseThreadCache() {}
std::string HeapSample() { return ""; }
std::optional<HeapFigures> AllocatorHeap() { return std::nullopt; }

std::string AllocatorStats() {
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
}

}  // namespace profiler
