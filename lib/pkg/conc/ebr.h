// Epoch-based reclamation: readers mark the span in which they hold raw pointers into a
// shared structure (Guard); writers hand unlinked objects to Retire, which frees them once
// every reader that could still see them has left its span. Reads cost two stores to a
// thread-own slot: no lock, no shared counter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace conc::ebr {

class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

using Deleter = void (*)(const void*);

// Frees p with del once no guard that began before this call is still open. bytes says
// roughly how much freeing p gives back: from kHeavyBytes on, p is freed by the next guard to
// end on any thread after it is safe, instead of waiting for a batch of this thread's (a
// thread that retires little, or stops, would keep it for long).
void Retire(const void* p, Deleter del, std::size_t bytes = 0);

inline constexpr std::size_t kHeavyBytes = 16 << 10;

template <class T>
void Retire(const T* p, std::size_t bytes = 0) {
  Retire(static_cast<const void*>(p), [](const void* q) { delete static_cast<const T*>(q); }, bytes);
}

// Frees whatever can be freed now (tests, shutdown); returns how many objects are waiting.
std::size_t Collect();

// Bytes of heavy objects still waiting (diagnostics, tests).
std::size_t HeavyBytesWaiting();

}  // namespace conc::ebr
