#include "platform/profiler/heap_text.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// A jemalloc heap dump as prof.dump writes it: the period, the totals over all threads and per
// thread, then per stack its address line and the same two kinds of count lines, then the maps.
constexpr std::string_view kDump =
    "heap_v2/524288\n"
    "  t*: 3: 1572864 [0: 0]\n"     // every thread: 3 samples, 1.5 MiB sampled
    "  t0: 2: 1048576 [0: 0]\n"
    "  t7: 1: 524288 [0: 0] loop\n"  // a thread's line may end with its name
    "@ 0xa1 0xa2 0x1000 0x1001\n"   // two allocator frames, then the program's
    "  t*: 2: 1048576 [0: 0]\n"
    "  t0: 2: 1048576 [0: 0]\n"
    "@ 0xa1 0x2000\n"
    "  t*: 1: 524288 [4: 2097152]\n"
    "  t7: 1: 524288 [4: 2097152] loop\n"
    "\n"
    "MAPPED_LIBRARIES:\n"
    "55d0-55e0 r-xp 00000000 fe:00 1 /usr/bin/ombrino\n";

bool Allocator(uint64_t pc) { return pc == 0xa1 || pc == 0xa2; }

TEST(PprofHeapFromJemalloc, OneLinePerStackWithTheTotalsAndTheMaps) {
  EXPECT_EQ(profiler::PprofHeapFromJemalloc(kDump, Allocator),
            "heap profile:      3:  1572864 [     0:        0] @ heap_v2/524288\n"
            "     2:  1048576 [     0:        0] @ 0x1000 0x1001\n"
            "     1:   524288 [     4:  2097152] @ 0x2000\n"
            "\nMAPPED_LIBRARIES:\n"
            "55d0-55e0 r-xp 00000000 fe:00 1 /usr/bin/ombrino\n");
}

TEST(PprofHeapFromJemalloc, Edges) {
  struct Case {
    const char* name;
    std::string_view dump;
    std::string want;
  } cases[] = {
      {"not a jemalloc dump", "heap profile: 1: 2 [3: 4] @ heap_v2/524288\n", ""},
      {"empty", "", ""},
      {"no period", "heap_v2/\n", ""},
      {"nothing sampled yet", "heap_v2/524288\n  t*: 0: 0 [0: 0]\n\nMAPPED_LIBRARIES:\n",
       "heap profile:      0:        0 [     0:        0] @ heap_v2/524288\n\nMAPPED_LIBRARIES:\n"},
      // a stack of allocator frames only stays whole rather than becoming empty
      {"allocator only", "heap_v2/4096\n  t*: 1: 8 [0: 0]\n@ 0xa1 0xa2\n  t*: 1: 8 [0: 0]\n",
       "heap profile:      1:        8 [     0:        0] @ heap_v2/4096\n     1:        8 [     0:        0] @ 0xa1 0xa2\n"},
      // a stack line cut off before its counts is left out, not given another's
      {"cut short", "heap_v2/4096\n  t*: 1: 8 [0: 0]\n@ 0x10\n  t*: 1: 8 [0:",
       "heap profile:      1:        8 [     0:        0] @ heap_v2/4096\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(profiler::PprofHeapFromJemalloc(c.dump, Allocator), c.want) << c.name;
}

}  // namespace
