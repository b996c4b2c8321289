// A map split over 32 shards, each a plain table behind its own read-write lock; the shard of
// a key is chosen by the FNV-1 hash of the key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace concurrent {

// The constructor builds this many shards and both index calculations take the hash modulo it, so
// the two must stay equal.
inline constexpr int kShardCount = 32;

// FNV-1 (multiply first, then exclusive-or).
inline uint32_t fnv32(std::string_view key) {
  uint32_t h = 2166136261u;
  // Reading bytes as unsigned keeps those above 0x7F from being sign-extended into the upper bits
  // of h. An empty key returns the starting value unchanged.
  for (unsigned char c : key) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

// A key and value copied out of the map, usable after the shard lock is released.
template <class K, class V>
struct Tuple {
  K Key;
  V Val;
};

// One shard. The mutex is mutable so that const readers can lock it. It is not recursive: a thread
// that took Lock() must not call a map method for a key of the same shard before Unlock().
template <class K, class V>
struct ConcurrentMapShared {
  std::unordered_map<K, V> items;
  mutable std::shared_mutex mu;
  void Lock() { mu.lock(); }
  void Unlock() { mu.unlock(); }
  void RLock() const { mu.lock_shared(); }
  void RUnlock() const { mu.unlock_shared(); }
  bool TryLock() { return mu.try_lock(); }
  bool TryRLock() const { return mu.try_lock_shared(); }
};

// Single-key methods hold one shard's lock for their whole run, so each is atomic for its key.
// Methods that cover the whole map lock shards one after another, and their results need not match
// any single moment. No method changes shards_ after construction, which is why choosing a shard
// needs no lock.
template <class K, class V>
class ConcurrentMap {
 public:
  using Shard = ConcurrentMapShared<K, V>;
  // (exists, value in the map, new value) -> value to store
  using UpsertCb = std::function<V(bool, const V&, const V&)>;
  // (key, value, exists) -> whether to remove
  using RemoveCb = std::function<bool(const K&, const V&, bool)>;
  using IterCbFn = std::function<void(const K&, const V&)>;

  // The default works only for keys that convert to string_view; other key types need their own
  // function. It must give equal keys equal results, or a stored key would be looked up in the
  // wrong shard.
  explicit ConcurrentMap(std::function<uint32_t(const K&)> sharding = [](const K& k) { return fnv32(k); })
      : sharding_(std::move(sharding)) {
    shards_.reserve(kShardCount);
    for (int i = 0; i < kShardCount; ++i) shards_.push_back(std::make_unique<Shard>());
  }

  // The empty key hashes to 2166136261, which modulo 32 selects shard 5.
  Shard& GetShard(const K& key) const { return *shards_[sharding_(key) % static_cast<uint32_t>(kShardCount)]; }
  size_t ShardIndex(const K& key) const { return sharding_(key) % static_cast<uint32_t>(kShardCount); }

  void Set(const K& key, V v) {
    auto& s = GetShard(key);
    std::unique_lock lk(s.mu);
    s.items[key] = std::move(v);
  }
  // The test and the insert share one write lock, so of several callers racing on an absent key
  // only one gets true. An existing value is kept.
  bool SetIfAbsent(const K& key, V v) {
    auto& s = GetShard(key);
    std::unique_lock lk(s.mu);
    return s.items.try_emplace(key, std::move(v)).second;
  }
  // The callback runs under the shard's write lock and must not call back into this map, as its
  // key may share the shard. For an absent key it receives a default V as the old value. If it
  // throws, nothing is stored.
  V Upsert(const K& key, const V& v, const UpsertCb& cb) {
    auto& s = GetShard(key);
    std::unique_lock lk(s.mu);
    auto it = s.items.find(key);
    bool exists = it != s.items.end();
    V res = cb(exists, exists ? it->second : V{}, v);
    s.items[key] = res;
    return res;
  }
  // Returns a copy; the flag tells a stored default value from a missing key.
  std::pair<V, bool> Get(const K& key) const {
    auto& s = GetShard(key);
    std::shared_lock lk(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return {V{}, false};
    return {it->second, true};
  }
  bool Has(const K& key) const {
    auto& s = GetShard(key);
    std::shared_lock lk(s.mu);
    return s.items.count(key) > 0;
  }
  void Remove(const K& key) {
    auto& s = GetShard(key);
    std::unique_lock lk(s.mu);
    s.items.erase(key);
  }
  // Returns the callback's decision, not whether something was erased: true for an absent key is
  // possible. The callback holds the write lock, so it must not use this map.
  bool RemoveCbFn(const K& key, const RemoveCb& cb) {
    auto& s = GetShard(key);
    std::unique_lock lk(s.mu);
    auto it = s.items.find(key);
    bool exists = it != s.items.end();
    bool remove = cb(key, exists ? it->second : V{}, exists);
    if (remove && exists) s.items.erase(it);
    return remove;
  }
  // Finding and erasing under one lock means that only one of several concurrent callers receives
  // the value.
  std::pair<V, bool> Pop(const K& key) {
    auto& s = GetShard(key);
    std::unique_lock lk(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return {V{}, false};
    V v = std::move(it->second);
    s.items.erase(it);
    return {std::move(v), true};
  }
  template <class Table>
  void MSet(const Table& t) {
    // Each entry takes its own lock, so other threads can see a partly applied table.
    for (auto& [k, v] : t) Set(k, v);
  }
  size_t Count() const {
    size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lk(s->mu);
      n += s->items.size();
    }
    return n;
  }
  bool IsEmpty() const { return Count() == 0; }
  // The callback runs under the shard's read lock: it must not write to this map.
  void IterCb(const IterCbFn& fn) const {
    for (auto& s : shards_) {
      std::shared_lock lk(s->mu);
      for (auto& [k, v] : s->items) fn(k, v);
    }
  }
  // A snapshot of every entry; each shard is captured whole under its read lock.
  std::vector<Tuple<K, V>> IterBuffered() const {
    std::vector<Tuple<K, V>> out;
    for (auto& s : shards_) {
      std::shared_lock lk(s->mu);
      out.reserve(out.size() + s->items.size());
      for (auto& [k, v] : s->items) out.push_back({k, v});
    }
    return out;
  }
  std::vector<Tuple<K, V>> Iter() const { return IterBuffered(); }
  std::unordered_map<K, V> Items() const {
    std::unordered_map<K, V> m;
    for (auto& t : IterBuffered()) m.emplace(std::move(t.Key), std::move(t.Val));
    return m;
  }
  std::vector<K> Keys() const {
    std::vector<K> keys;
    // Only a size hint: Count() has released its locks by the time the walk starts, so the vector
    // may still grow.
    keys.reserve(Count());
    for (auto& s : shards_) {
      std::shared_lock lk(s->mu);
      for (auto& [k, v] : s->items) keys.push_back(k);
    }
    return keys;
  }
  void Clear() {
    // Removes the keys found in a snapshot. A key added after its shard was copied survives, while
    // a listed key that was set again meanwhile is removed with its new value.
    for (auto& t : IterBuffered()) Remove(t.Key);
  }

 private:
  // Held by pointer because a shard contains a mutex and cannot be moved into a vector.
  std::vector<std::unique_ptr<Shard>> shards_;
  std::function<uint32_t(const K&)> sharding_;
};

template <class V>
ConcurrentMap<std::string, V> New() {
  return ConcurrentMap<std::string, V>();
}

}  // namespace concurrent
