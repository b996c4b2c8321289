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
  std::size_t bytes;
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
// Bytes of heavy objects waiting in the shared list; while any wait, every guard's end tries
// to free them.
alignas(64) std::atomic<std::size_t> g_heavy_waiting{0};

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

std::size_t FreeReady(std::vector<Retired>& list);

struct Local {
  Slot* slot = ClaimSlot();
  int depth = 0;
  std::vector<Retired> retired;
  std::size_t next_pass = kBatch;  // list size that triggers the next freeing pass
  ~Local() {
    // Nothing is freed here: at the process's exit this runs after the program's objects are
    // gone (an event loop whose services a retired session still uses), and a deleter that
    // retires more would reach this thread's list while it is destroyed. Other threads free
    // what an ended thread left.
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

bool Heavy(const Retired& r) { return r.bytes >= kHeavyBytes; }

// Frees the entries of list retired two epochs ago or earlier and returns the bytes of the
// heavy ones among them. Deleters may retire more; those land in the thread's own list (or
// the shared one) after this pass.
std::size_t FreeReady(std::vector<Retired>& list) {
  std::uint64_t e = TryAdvance();
  std::vector<Retired> ready;
  std::size_t keep = 0;
  std::size_t heavy = 0;
  for (auto& r : list) {
    if (r.epoch + 2 <= e) {
      ready.push_back(r);
      if (Heavy(r)) heavy += r.bytes;
    } else {
      list[keep++] = r;
    }
  }
  list.resize(keep);
  for (auto& r : ready) r.del(r.p);
  return heavy;
}

// The shared list: what ended threads left, and heavy objects. One thread at a time; the
// others pass by rather than wait.
void FreeOrphans() {
  std::vector<Retired> mine;
  {
    std::unique_lock lk(OrphanMu(), std::try_to_lock);
    if (!lk.owns_lock()) return;
    mine.swap(Orphans());
  }
  if (mine.empty()) return;
  std::size_t freed = FreeReady(mine);
  {
    std::lock_guard lk(OrphanMu());
    Orphans().insert(Orphans().end(), mine.begin(), mine.end());
  }
  if (freed) g_heavy_waiting.fetch_sub(freed, std::memory_order_relaxed);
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
    if (l.retired.size() >= l.next_pass) {
      Pass(l);
    } else if (g_heavy_waiting.load(std::memory_order_relaxed) != 0) {
      FreeOrphans();
    }
  }
}

void Retire(const void* p, Deleter del, std::size_t bytes) {
  Local& l = Me();
  Retired r{g_epoch.load(std::memory_order_seq_cst), p, del, bytes};
  if (Heavy(r)) {
    {
      std::lock_guard lk(OrphanMu());
      Orphans().push_back(r);
    }
    g_heavy_waiting.fetch_add(bytes, std::memory_order_relaxed);
    if (l.depth == 0) FreeOrphans();
    return;
  }
  l.retired.push_back(r);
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

std::size_t HeavyBytesWaiting() { return g_heavy_waiting.load(std::memory_order_relaxed); }

}  // namespace conc::ebr
