// When the loops should hand their allocator caches back: the allocator keeps what a thread
// freed in that thread's cache (up to 4 MB each) and in its shared lists, so after a crowd of
// players leaves, an idle loop would hold their memory for good. Trimming costs the loops a
// refill of their caches, so it happens only once the heap fell well below its peak and the
// fall has slowed, never under a steady load.
#pragma once

#include <cstdint>

namespace logic {

class AllocatorTrim {
 public:
  // A fall this large (and at least an eighth of the peak) is worth a trim.
  static constexpr uint64_t kMinDropBytes = 4u << 20;

  // inUse: the bytes the program holds, sampled at a steady pace. true: trim now.
  bool Sample(uint64_t inUse);

 private:
  uint64_t peak_ = 0;
  uint64_t last_ = 0;
  bool sampled_ = false;
};

}  // namespace logic
