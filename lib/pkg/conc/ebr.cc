#include "lib/pkg/conc/ebr.h"

#include <atomic>
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

namespace conc::ebr {
namespace {

struct Retired {
  std::uint64_t epoch;
  const void* p;
  Deleter del;
};

// One slot per thread; slots of ended threads are taken over by new ones, never freed.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> epoch{0};  // 0: outside any guard
  std::atomic<bool> in_use{true};
  Slot* next = nullptr;
};

constexpr std::size_t kBatch = 64;

alignas(64) std::atomic<std::uint64_t> g_epoch{1};
std::atomic<Slot*> g_slots{nullptr};

// Left behind by ended threads; never destroyed (threads may retire during exit).
std::mutex& OrphanMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<Retired>& Orphans() {
  static auto* v = new std::vector<Retired>();
  return *v;
}

Slot* ClaimSlot() {
  for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    bool free = false;
    if (!s->in_use.load(std::memory_order_relaxed) && s->in_use.compare_exchange_strong(free, true)) return s;
  }
  Slot* s = new Slot();
  Slot* head = g_slots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_slots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  return s;
}

void FreeReady(std::vector<Retired>& list);

struct Local {
  Slot* slot = ClaimSlot();
  int depth = 0;
  std::vector<Retired> retired;
  std::size_t next_pass = kBatch;  // list size that triggers the next freeing pass
  ~Local() {
    FreeReady(retired);
    if (!retired.empty()) {
      std::lock_guard lk(OrphanMu());
      Orphans().insert(Orphans().end(), retired.begin(), retired.end());
    }
    slot->epoch.store(0, std::memory_order_release);
    slot->in_use.store(false, std::memory_order_release);
  }
};

Local& Me() {
  thread_local Local local;
  return local;
}

// Moves the global epoch on when every reader inside a guard has seen the current one.
std::uint64_t TryAdvance() {
  std::uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    std::uint64_t se = s->epoch.load(std::memory_order_seq_cst);
    if (se != 0 && se != e) return e;
  }
  g_epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
  return g_epoch.load(std::memory_order_seq_cst);
}

// Frees the entries of list retired two epochs ago or earlier. Deleters may retire more;
// those land in the thread's own list after this pass.
void FreeReady(std::vector<Retired>& list) {
  std::uint64_t e = TryAdvance();
  std::vector<Retired> ready;
  std::size_t keep = 0;
  for (auto& r : list) {
    if (r.epoch + 2 <= e) ready.push_back(r);
    else list[keep++] = r;
  }
  list.resize(keep);
  for (auto& r : ready) r.del(r.p);
}

void FreeOrphans() {
  std::vector<Retired> mine;
  {
    std::lock_guard lk(OrphanMu());
    mine.swap(Orphans());
  }
  if (mine.empty()) return;
  FreeReady(mine);
  std::lock_guard lk(OrphanMu());
  Orphans().insert(Orphans().end(), mine.begin(), mine.end());
}

}  // namespace

Guard::Guard() {
  Local& l = Me();
  if (l.depth++ == 0) {
    l.slot->epoch.store(g_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
  }
}

namespace {

// Runs outside any guard of this thread, so its own stale epoch never holds the others up.
// When little could be freed, the next pass waits for the list to double.
void Pass(Local& l) {
  FreeReady(l.retired);
  FreeOrphans();
  l.next_pass = std::max(kBatch, l.retired.size() * 2);
}

}  // namespace

Guard::~Guard() {
  Local& l = Me();
  if (--l.depth == 0) {
    l.slot->epoch.store(0, std::memory_order_release);
    if (l.retired.size() >= l.next_pass) Pass(l);
  }
}

void Retire(const void* p, Deleter del) {
  Local& l = Me();
  l.retired.push_back({g_epoch.load(std::memory_order_seq_cst), p, del});
  if (l.depth == 0 && l.retired.size() >= l.next_pass) Pass(l);  // inside a guard: at its end
}

std::size_t Collect() {
  Local& l = Me();
  for (int i = 0; i < 3; ++i) {
    FreeReady(l.retired);
    FreeOrphans();
  }
  std::lock_guard lk(OrphanMu());
  return l.retired.size() + Orphans().size();
}

}  // namespace conc::ebr
