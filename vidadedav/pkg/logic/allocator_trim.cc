#include "vidadedav/pkg/logic/allocator_trim.h"

#include <algorithm>

namespace logic {

bool AllocatorTrim::Sample(uint64_t inUse) {
  const uint64_t last = last_;
  const bool sampled = sampled_;
  last_ = inUse;
  sampled_ = true;
  peak_ = std::max(peak_, inUse);
  if (!sampled) return false;
  // Rising again: players are coming, not leaving.
  if (inUse > last + std::max<uint64_t>(last / 32, 256u << 10)) return false;
  uint64_t drop = peak_ - inUse;
  if (drop < std::max(kMinDropBytes, peak_ / 8)) return false;
  // Still falling fast (most of this fall came since the previous sample): more may follow.
  uint64_t fall = last > inUse ? last - inUse : 0;
  if (fall * 2 >= drop) return false;
  peak_ = inUse;
  return true;
}

}  // namespace logic
