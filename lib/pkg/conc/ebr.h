// Epoch-based reclamation: readers mark the span in which they hold raw pointers into a
// shared structure (Guard); writers hand unlinked objects to Retire, which frees them once
// every reader that could still see them has left its span. Reads cost two stores to a
// thread-own slot: no lock, no shared counter.
#pragma once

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

// Frees p with del once no guard that began before this call is still open.
void Retire(const void* p, Deleter del);

template <class T>
void Retire(const T* p) {
  Retire(static_cast<const void*>(p), [](const void* q) { delete static_cast<const T*>(q); });
}

// Frees whatever can be freed now (tests, shutdown); returns how many objects are waiting.
std::size_t Collect();

}  // namespace conc::ebr
