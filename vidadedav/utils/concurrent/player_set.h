// A set of the players of one stream, walked on every message and changed when one joins or
// leaves. A walk takes a snapshot (one locked pointer copy) and visits it without a lock, so the
// visitor may join or remove players of the same set. Joins since the last snapshot are folded
// in by the next walk, so a ramp of joiners costs one copy per message, not one per join; a leave
// makes the next snapshot at once, so its player is let go as soon as no walk holds the old one.
// Old snapshots are freed by whoever drops them last: nothing waits for a later reclamation.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace concurrent {

template <class K, class V>
class PlayerSet {
  struct Node {
    Node(const K& k, const V& v) : key(k), val(v) {}
    K key;
    V val;
    // Set on removal: a walk under way skips it.
    std::atomic<bool> gone{false};
  };
  struct Slot {
    K key;
    std::shared_ptr<Node> node;
  };
  using View = std::vector<Slot>;

 public:
  PlayerSet() = default;
  PlayerSet(const PlayerSet&) = delete;
  PlayerSet& operator=(const PlayerSet&) = delete;

  // Adds the key, or replaces its value.
  void Store(const K& key, const V& value) {
    auto node = std::make_shared<Node>(key, value);
    std::lock_guard lk(mu_);
    bool replaced = markGoneLocked(key);
    for (auto& s : added_) {
      if (s.key == key) {
        s.node = std::move(node);
        return;
      }
    }
    added_.push_back(Slot{key, std::move(node)});
    if (!replaced) len_.fetch_add(1, std::memory_order_relaxed);
    if (replaced) rebuildLocked();
  }

  // The value of the key and true, once; a later walk does not see it.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    std::lock_guard lk(mu_);
    for (size_t k = 0; k < added_.size(); ++k) {
      if (added_[k].key == key) {
        V v = added_[k].node->val;
        added_.erase(added_.begin() + static_cast<std::ptrdiff_t>(k));
        len_.fetch_sub(1, std::memory_order_relaxed);
        if (added_.empty()) View().swap(added_);
        return {std::move(v), true};
      }
    }
    if (view_) {
      for (const auto& s : *view_) {
        if (s.key == key && !s.node->gone.load(std::memory_order_relaxed)) {
          V v = s.node->val;
          s.node->gone.store(true, std::memory_order_release);
          len_.fetch_sub(1, std::memory_order_relaxed);
          rebuildLocked();
          return {std::move(v), true};
        }
      }
    }
    return {V{}, false};
  }
  void Delete(const K& key) { LoadAndDelete(key); }

  // f(key, value) for each player until f returns false. Players that join during the walk
  // are not visited; one removed during it is not visited once its removal has returned.
  template <class F>
  void Range(F&& f) const {
    std::shared_ptr<const View> v = snapshot();
    if (!v) return;
    for (const auto& s : *v) {
      if (s.node->gone.load(std::memory_order_acquire)) continue;
      if (!f(s.key, s.node->val)) break;
    }
  }

  int Len() const { return static_cast<int>(len_.load(std::memory_order_relaxed)); }

 private:
  // The current players, joins folded in.
  std::shared_ptr<const View> snapshot() const {
    std::lock_guard lk(mu_);
    if (!added_.empty()) rebuildLocked();
    return view_;
  }
  // A new snapshot of the live players; walks under way keep the old one until they end.
  void rebuildLocked() const {
    auto next = std::make_shared<View>();
    next->reserve(static_cast<size_t>(len_.load(std::memory_order_relaxed)));
    if (view_) {
      for (const auto& s : *view_)
        if (!s.node->gone.load(std::memory_order_relaxed)) next->push_back(s);
    }
    for (auto& s : added_) next->push_back(std::move(s));
    View().swap(added_);
    if (next->empty()) {
      view_.reset();
    } else {
      view_ = std::move(next);
    }
  }
  // A player of the snapshot with this key is marked gone; true when there was one.
  bool markGoneLocked(const K& key) {
    if (!view_) return false;
    for (const auto& s : *view_) {
      if (s.key == key && !s.node->gone.load(std::memory_order_relaxed)) {
        s.node->gone.store(true, std::memory_order_release);
        return true;
      }
    }
    return false;
  }

  mutable std::mutex mu_;
  mutable std::shared_ptr<const View> view_;
  mutable View added_;
  std::atomic<long> len_{0};
};

}  // namespace concurrent
