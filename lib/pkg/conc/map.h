// Map: a typed concurrent map for read-mostly registries. Keys that the published view
// knows are read, overwritten and deleted with atomics only; new keys go through a locked
// dirty map that becomes the view once enough lookups have missed it.
//
// Readers copy values out of immutable cells; cells and views are reference counted, so a
// reader that still holds a replaced one keeps it alive until it lets go.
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

namespace conc {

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
  using CellPtr = std::shared_ptr<const Cell>;

  struct Entry {
    std::atomic<CellPtr> p;
    explicit Entry(CellPtr c) : p(std::move(c)) {}

    static bool Live(const CellPtr& c) { return c && c.get() != Expunged().get(); }

    std::pair<V, bool> load() const {
      CellPtr c = p.load();
      if (!Live(c)) return {V{}, false};
      return {c->v, true};
    }
    bool tryExpungeLocked() {
      CellPtr c = p.load();
      while (!c) {
        if (p.compare_exchange_weak(c, Expunged())) return true;
      }
      return c.get() == Expunged().get();
    }
    bool unexpungeLocked() {
      CellPtr e = Expunged();
      return p.compare_exchange_strong(e, nullptr);
    }
    std::pair<V, bool> del() {
      CellPtr c = p.load();
      for (;;) {
        if (!Live(c)) return {V{}, false};
        if (p.compare_exchange_weak(c, nullptr)) return {c->v, true};
      }
    }
    // false: the entry is expunged; otherwise the old pointer (null or a cell).
    bool trySwap(const CellPtr& cell, CellPtr& old) {
      CellPtr c = p.load();
      for (;;) {
        if (c.get() == Expunged().get()) return false;
        if (p.compare_exchange_weak(c, cell)) {
          old = std::move(c);
          return true;
        }
      }
    }
    CellPtr swapLocked(const CellPtr& cell) { return p.exchange(cell); }
    // false: expunged; otherwise result holds (actual, loaded).
    bool tryLoadOrStore(const V& v, std::pair<V, bool>& result) {
      CellPtr c = p.load();
      if (c.get() == Expunged().get()) return false;
      if (c) {
        result = {c->v, true};
        return true;
      }
      CellPtr cell = NewCell(v);
      for (;;) {
        CellPtr expected;
        if (p.compare_exchange_weak(expected, cell)) {
          result = {v, false};
          return true;
        }
        if (expected.get() == Expunged().get()) return false;
        if (expected) {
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
  using ViewPtr = std::shared_ptr<const ReadOnly>;

 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  std::pair<V, bool> Load(const K& key) const {
    ViewPtr r = loadReadOnly();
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
    CellPtr cell = NewCell(value);
    ViewPtr r = loadReadOnly();
    if (auto it = r->m->find(key); it != r->m->end()) {
      CellPtr old;
      if (it->second->trySwap(cell, old)) return Result(old);
    }
    CellPtr old;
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
        dirty_->emplace(key, std::make_shared<Entry>(std::move(cell)));
      }
    }
    return Result(old);
  }

  std::pair<V, bool> LoadOrStore(const K& key, const V& value) {
    ViewPtr r = loadReadOnly();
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
    ViewPtr r = loadReadOnly();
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
    ViewPtr r = loadReadOnly();
    if (r->amended) {
      std::lock_guard lk(mu_);
      r = loadReadOnly();
      if (r->amended) {
        auto promoted = std::make_shared<const ReadOnly>(
            ReadOnly{std::make_shared<const HashMap>(std::move(*dirty_)), false});
        read_.store(promoted);
        dirty_.reset();
        misses_ = 0;
        r = std::move(promoted);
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
    EntryPtr e = findEntry(key);
    if (!e) return false;
    CellPtr cell = NewCell(new_value);
    CellPtr c = e->p.load();
    for (;;) {
      if (!Entry::Live(c) || !(c->v == old)) return false;
      if (e->p.compare_exchange_weak(c, cell)) return true;
    }
  }

  // Deletes the key when it holds a value equal to old.
  bool CompareAndDelete(const K& key, const V& old)
    requires std::equality_comparable<V>
  {
    EntryPtr e = findEntry(key);
    if (!e) return false;
    CellPtr c = e->p.load();
    for (;;) {
      if (!Entry::Live(c) || !(c->v == old)) return false;
      if (e->p.compare_exchange_weak(c, nullptr)) return true;
    }
  }

  // The inner state, for diagnostics and tests.
  MapState State() const {
    std::lock_guard lk(mu_);
    ViewPtr r = loadReadOnly();
    return {r->amended, r->m->size(), dirty_ ? dirty_->size() : 0, misses_};
  }

 private:
  static const CellPtr& Expunged() {
    static const char marker = 0;
    // An aliasing pointer without ownership: one address that no cell ever has.
    static const CellPtr* e = new CellPtr(std::shared_ptr<const void>(), reinterpret_cast<const Cell*>(&marker));
    return *e;
  }

  static CellPtr NewCell(const V& v) {
    if constexpr (std::is_empty_v<V>) {
      static const CellPtr* shared = new CellPtr(std::make_shared<const Cell>(Cell{v}));
      return *shared;
    } else {
      return std::make_shared<const Cell>(Cell{v});
    }
  }

  static std::pair<V, bool> Result(const CellPtr& old) {
    if (Entry::Live(old)) return {old->v, true};
    return {V{}, false};
  }

  static const ViewPtr& EmptyView() {
    // Never destroyed: maps in process-wide registries outlive static destruction.
    static const ViewPtr* v = new ViewPtr(std::make_shared<const ReadOnly>(ReadOnly{std::make_shared<const HashMap>(), false}));
    return *v;
  }

  ViewPtr loadReadOnly() const {
    ViewPtr r = read_.load();
    return r ? r : EmptyView();
  }

  static const Entry* find(const ReadOnly& r, const K& key) {
    auto it = r.m->find(key);
    return it == r.m->end() ? nullptr : it->second.get();
  }

  Entry* findDirty(const K& key) const {
    if (!dirty_) return nullptr;
    auto it = dirty_->find(key);
    return it == dirty_->end() ? nullptr : it->second.get();
  }

  EntryPtr findEntry(const K& key) const {
    ViewPtr r = loadReadOnly();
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
    read_.store(std::make_shared<const ReadOnly>(ReadOnly{std::make_shared<const HashMap>(std::move(*dirty_)), false}));
    dirty_.reset();
    misses_ = 0;
  }

  void dirtyLocked() const {
    if (dirty_) return;
    ViewPtr r = loadReadOnly();
    dirty_ = std::make_unique<HashMap>();
    dirty_->reserve(r->m->size());
    for (const auto& [k, e] : *r->m) {
      if (!e->tryExpungeLocked()) dirty_->emplace(k, e);
    }
  }

  // A new key: make sure a dirty map exists and the view says so.
  void amendLocked(const ViewPtr& r) {
    if (r->amended) return;
    dirtyLocked();
    read_.store(std::make_shared<const ReadOnly>(ReadOnly{r->m, true}));
  }

  mutable std::mutex mu_;
  mutable std::atomic<ViewPtr> read_;
  mutable std::unique_ptr<HashMap> dirty_;
  mutable std::int64_t misses_ = 0;
};

}  // namespace conc
