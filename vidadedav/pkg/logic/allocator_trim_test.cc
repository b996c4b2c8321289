#include "vidadedav/pkg/logic/allocator_trim.h"

#include <gtest/gtest.h>

#include <vector>

namespace logic {
namespace {

TEST(AllocatorTrim, TrimsOnceTheHeapFellWellBelowItsPeakAndTheFallSlowed) {
  struct Case {
    const char* name;
    std::vector<double> mib;   // samples
    std::vector<int> trimsAt;  // indexes of the samples that answer true
  } cases[] = {
      {"players join and stay", {10, 20, 30, 30, 30.5, 30}, {}},
      {"players leave at once", {10, 30, 30, 18, 18, 18, 18}, {4}},
      {"players leave over several samples", {30, 25, 20, 15, 15, 15}, {3}},
      {"the heap drains slowly after they left", {20, 12, 11.5, 11, 10.6}, {2}},
      {"a fall below the minimum", {30, 27, 27, 27}, {}},
      {"a fall below an eighth of a large heap", {400, 370, 370, 370}, {}},
      {"rounds of players", {10, 30, 12, 12, 12, 30, 30, 12, 12}, {3, 8}},
      {"a GOP's worth of swing under load", {30, 30.6, 30.1, 30.7, 30.2}, {}},
  };
  for (const auto& c : cases) {
    AllocatorTrim t;
    std::vector<int> got;
    for (size_t i = 0; i < c.mib.size(); ++i)
      if (t.Sample(static_cast<uint64_t>(c.mib[i] * (1 << 20)))) got.push_back(static_cast<int>(i));
    EXPECT_EQ(got, c.trimsAt) << c.name;
  }
}

}  // namespace
}  // namespace logic
