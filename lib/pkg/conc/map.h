// Map: a typed concurrent map for read-mostly registries. Keys that the published view
// knows are read, overwritten and deleted with atomics only; new keys go through a locked
// dirty map that becomes the view once enough lookups have missed it.
//
// Readers copy values out of immutable cells. Replaced cells and views are retired through
// epoch-based reclamation (ebr.h): freed once no reader can still hold them, while reads
// take no lock and touch no shared counter.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "lib/pkg/conc/ebr.h"

namespace conc {

// What a replaced value holds beyond its cell, when its type says (MapRetireBytes(v), found
// by argument-dependent lookup): a cell of ebr::kHeavyBytes or more goes to the shared list and
// is freed by the next guard of any thread, instead of waiting for a batch of 64 on the thread
// that replaced it (one record per tick would keep 64 of them for minutes).
template <class V>
std::size_t MapCellBytes(const V& v) {
  if constexpr (requires { { MapRetireBytes(v) } -> std::convertible_to<std::size_t>; })
    return MapRetireBytes(v);
  else
    return 0;
}

struct MapState {
  bool amended = false;        // a dirty map exists
  std::size_t view_keys = 0;   // keys in the published view (live or not)
  std::size_t dirty_keys = 0;  // keys in the dirty map
  std::int64_t misses = 0;
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Map {
  struct Cell {
    V v;
  };

  static const Cell* Expunged() {
    static const char marker = 0;  // one address that no cell ever has
    return reinterpret_cast<const Cell*>(&marker);
  }
  static bool Live(const Cell* c) { return c && c != Expunged(); }

  static const Cell* NewCell(const V& v) {
    if constexpr (std::is_empty_v<V>) {
      static const Cell* shared = new Cell{v};  // size zero: one cell serves every entry
      return shared;
    } else {
      return new Cell{v};
    }
  }
  static const Cell* NewCell(V&& v) {
    if constexpr (std::is_empty_v<V>) {
      return NewCell(static_cast<const V&>(v));
    } else {
      return new Cell{std::move(v)};
    }
  }
  // A cell that readers may still hold.
  static void RetireCell(const Cell* c) {
    if constexpr (std::is_empty_v<V>) return;
    if (Live(c)) ebr::Retire(c, MapCellBytes(c->v));
  }
  // A cell that was never published.
  static void DropCell(const Cell* c) {
    if constexpr (!std::is_empty_v<V>) delete c;
  }

  struct Entry {
    std::atomic<const Cell*> p;
    explicit Entry(const Cell* c) : p(c) {}
    ~Entry() { RetireCell(p.load()); }

    std::pair<V, bool> load() const {
      const Cell* c = p.load();
      if (!Live(c)) return {V{}, false};
      return {c->v, true};
    }
    bool tryExpungeLocked() {
      const Cell* c = p.load();
      while (!c) {
        if (p.compare_exchange_weak(c, Expunged())) return true;
      }
      return c == Expunged();
    }
    bool unexpungeLocked() {
      const Cell* e = Expunged();
      return p.compare_exchange_strong(e, nullptr);
    }
    std::pair<V, bool> del() {
      const Cell* c = p.load();
      for (;;) {
        if (!Live(c)) return {V{}, false};
        if (p.compare_exchange_weak(c, nullptr)) {
          std::pair<V, bool> out{c->v, true};
          RetireCell(c);
          return out;
        }
      }
    }
    // false: the entry is expunged; otherwise old is the replaced pointer (null or a cell).
    bool trySwap(const Cell* cell, const Cell*& old) {
      const Cell* c = p.load();
      for (;;) {
        if (c == Expunged()) return false;
        if (p.compare_exchange_weak(c, cell)) {
          old = c;
          return true;
        }
      }
    }
    const Cell* swapLocked(const Cell* cell) { return p.exchange(cell); }
    // false: expunged; otherwise result holds (actual, loaded).
    bool tryLoadOrStore(const V& v, std::pair<V, bool>& result) {
      const Cell* c = p.load();
      if (c == Expunged()) return false;
      if (c) {
        result = {c->v, true};
        return true;
      }
      const Cell* cell = NewCell(v);
      for (;;) {
        const Cell* expected = nullptr;
        if (p.compare_exchange_weak(expected, cell)) {
          result = {v, false};
          return true;
        }
        if (expected == Expunged() || expected) {
          DropCell(cell);
          if (expected == Expunged()) return false;
          result = {expected->v, true};
          return true;
        }
      }
    }
  };
  using EntryPtr = std::shared_ptr<Entry>;
  using HashMap = std::unordered_map<K, EntryPtr, Hash, Eq>;

  struct ReadOnly {
    std::shared_ptr<const HashMap> m;
    bool amended = false;
  };

 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    const ReadOnly* r = read_.load();
    if (r && r != EmptyView()) delete r;  // no reader can be left
  }

  std::pair<V, bool> Load(const K& key) const {
    ebr::Guard g;
    const ReadOnly* r = loadReadOnly();
    if (const Entry* e = find(*r, key)) return e->load();
    if (!r->amended) return {V{}, false};
    EntryPtr e;
    {
      std::lock_guard lk(mu_);
      r = loadReadOnly();
      if (const Entry* ve = find(*r, key)) return ve->load();
      if (r->amended) {
        if (auto it = dirty_->find(key); it != dirty_->end()) e = it->second;
        missLocked();
      }
    }
    if (!e) return {V{}, false};
    return e->load();
  }

  void Store(const K& key, const V& value) { Swap(key, value); }

  std::pair<V, bool> Swap(const K& key, const V& value) {
    ebr::Guard g;
    return Result(swapCell(key, NewCell(value)));
  }
  // Store that takes the value and copies out nothing: a large value (a record with a row
  // per player) is then held once, not three times for a moment.
  void Put(const K& key, V&& value) {
    ebr::Guard g;
    if (const Cell* old = swapCell(key, NewCell(std::move(value))); Live(old)) RetireCell(old);
  }

 private:
  // Caller holds a guard. The cell it replaced (null or expunged when there was none).
  const Cell* swapCell(const K& key, const Cell* cell) {
    const ReadOnly* r = loadReadOnly();
    if (auto it = r->m->find(key); it != r->m->end()) {
      const Cell* old = nullptr;
      if (it->second->trySwap(cell, old)) return old;
    }
    const Cell* old = nullptr;
    {
      std::lock_guard lk(mu_);
      r = loadReadOnly();
      if (auto it = r->m->find(key); it != r->m->end()) {
        if (it->second->unexpungeLocked()) (*dirty_)[key] = it->second;
        old = it->second->swapLocked(cell);
      } else if (Entry* de = findDirty(key)) {
        old = de->swapLocked(cell);
      } else {
        amendLocked(r);
        dirty_->emplace(key, std::make_shared<Entry>(cell));
      }
    }
    return old;
  }

 public:

  std::pair<V, bool> LoadOrStore(const K& key, const V& value) {
    ebr::Guard g;
    const ReadOnly* r = loadReadOnly();
    std::pair<V, bool> res;
    if (auto it = r->m->find(key); it != r->m->end()) {
      if (it->second->tryLoadOrStore(value, res)) return res;
    }
    std::lock_guard lk(mu_);
    r = loadReadOnly();
    if (auto it = r->m->find(key); it != r->m->end()) {
      if (it->second->unexpungeLocked()) (*dirty_)[key] = it->second;
      it->second->tryLoadOrStore(value, res);
      return res;
    }
    if (Entry* de = findDirty(key)) {
      de->tryLoadOrStore(value, res);
      missLocked();
      return res;
    }
    amendLocked(r);
    dirty_->emplace(key, std::make_shared<Entry>(NewCell(value)));
    return {value, false};
  }

  std::pair<V, bool> LoadAndDelete(const K& key) {
    ebr::Guard g;
    const ReadOnly* r = loadReadOnly();
    if (const Entry* e = find(*r, key)) return const_cast<Entry*>(e)->del();
    if (!r->amended) return {V{}, false};
    EntryPtr e;
    {
      std::lock_guard lk(mu_);
      r = loadReadOnly();
      if (auto it = r->m->find(key); it != r->m->end()) {
        e = it->second;
      } else if (r->amended) {
        if (auto dit = dirty_->find(key); dit != dirty_->end()) {
          e = dit->second;
          dirty_->erase(dit);
        }
        missLocked();
      }
    }
    if (!e) return {V{}, false};
    return e->del();
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  // f(key, value) for the live entries until f returns false; f runs unlocked and may use
  // this map. Keys added during the walk are not visited.
  template <class F>
  void Range(F&& f) const {
    ebr::Guard g;
    const ReadOnly* r = loadReadOnly();
    if (r->amended) {
      std::lock_guard lk(mu_);
      r = loadReadOnly();
      if (r->amended) {
        auto* promoted = new ReadOnly{std::make_shared<const HashMap>(std::move(*dirty_)), false};
        publishLocked(promoted);
        dirty_.reset();
        misses_ = 0;
        r = promoted;
      }
    }
    for (const auto& [k, e] : *r->m) {
      auto [v, ok] = e->load();
      if (!ok) continue;
      if (!f(k, v)) break;
    }
  }

  int Len() const {
    int n = 0;
    Range([&](const K&, const V&) {
      ++n;
      return true;
    });
    return n;
  }

  // Installs new_value when the key holds a value equal to old.
  bool CompareAndSwap(const K& key, const V& old, const V& new_value)
    requires std::equality_comparable<V>
  {
    ebr::Guard g;
    EntryPtr e = findEntry(key);
    if (!e) return false;
    const Cell* c = e->p.load();
    for (;;) {
      if (!Live(c) || !(c->v == old)) return false;
      const Cell* cell = NewCell(new_value);
      if (e->p.compare_exchange_strong(c, cell)) {
        RetireCell(c);
        return true;
      }
      DropCell(cell);
    }
  }

  // Deletes the key when it holds a value equal to old.
  bool CompareAndDelete(const K& key, const V& old)
    requires std::equality_comparable<V>
  {
    ebr::Guard g;
    EntryPtr e = findEntry(key);
    if (!e) return false;
    const Cell* c = e->p.load();
    for (;;) {
      if (!Live(c) || !(c->v == old)) return false;
      if (e->p.compare_exchange_weak(c, nullptr)) {
        RetireCell(c);
        return true;
      }
    }
  }

  // The inner state, for diagnostics and tests.
  MapState State() const {
    ebr::Guard g;
    std::lock_guard lk(mu_);
    const ReadOnly* r = loadReadOnly();
    return {r->amended, r->m->size(), dirty_ ? dirty_->size() : 0, misses_};
  }

 private:
  static std::pair<V, bool> Result(const Cell* old) {
    if (!Live(old)) return {V{}, false};
    std::pair<V, bool> out{old->v, true};
    RetireCell(old);
    return out;
  }

  static const ReadOnly* EmptyView() {
    // Never destroyed: maps in process-wide registries outlive static destruction.
    static const ReadOnly* v = new ReadOnly{std::make_shared<const HashMap>(), false};
    return v;
  }

  const ReadOnly* loadReadOnly() const {
    const ReadOnly* r = read_.load();
    return r ? r : EmptyView();
  }

  // Replaces the view (lock held); the old one goes once no reader can hold it. A large one
  // (a copy per new key after a walk) is said to be so, so that it is not kept for long.
  void publishLocked(const ReadOnly* v) const {
    const ReadOnly* old = read_.exchange(v);
    if (old && old != EmptyView()) ebr::Retire(old, old->m->size() * kNodeBytes);
  }
  // About what one key of a view holds: its node and bucket.
  static constexpr std::size_t kNodeBytes = sizeof(K) + sizeof(EntryPtr) + 3 * sizeof(void*);

  static const Entry* find(const ReadOnly& r, const K& key) {
    auto it = r.m->find(key);
    return it == r.m->end() ? nullptr : it->second.get();
  }

  Entry* findDirty(const K& key) const {
    if (!dirty_) return nullptr;
    auto it = dirty_->find(key);
    return it == dirty_->end() ? nullptr : it->second.get();
  }

  // Caller holds a guard.
  EntryPtr findEntry(const K& key) const {
    const ReadOnly* r = loadReadOnly();
    if (auto it = r->m->find(key); it != r->m->end()) return it->second;
    if (!r->amended) return nullptr;
    std::lock_guard lk(mu_);
    r = loadReadOnly();
    if (auto it = r->m->find(key); it != r->m->end()) return it->second;
    if (!r->amended) return nullptr;
    EntryPtr e;
    if (auto it = dirty_->find(key); it != dirty_->end()) e = it->second;
    missLocked();
    return e;
  }

  void missLocked() const {
    ++misses_;
    if (misses_ < static_cast<std::int64_t>(dirty_->size())) return;
    publishLocked(new ReadOnly{std::make_shared<const HashMap>(std::move(*dirty_)), false});
    dirty_.reset();
    misses_ = 0;
  }

  void dirtyLocked() const {
    if (dirty_) return;
    const ReadOnly* r = loadReadOnly();
    dirty_ = std::make_unique<HashMap>();
    dirty_->reserve(r->m->size());
    for (const auto& [k, e] : *r->m) {
      if (!e->tryExpungeLocked()) dirty_->emplace(k, e);
    }
  }

  // A new key: make sure a dirty map exists and the view says so.
  void amendLocked(const ReadOnly* r) {
    if (r->amended) return;
    dirtyLocked();
    publishLocked(new ReadOnly{r->m, true});
  }

  mutable std::mutex mu_;
  mutable std::atomic<const ReadOnly*> read_{nullptr};
  mutable std::unique_ptr<HashMap> dirty_;
  mutable std::int64_t misses_ = 0;
};

}  // namespace conc
