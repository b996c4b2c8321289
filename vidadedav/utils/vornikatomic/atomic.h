// Typed atomic counters and flags; every operation is one sequentially consistent step and
// arithmetic wraps at the width.
#pragma once

#include <atomic>
#include <cstdint>

namespace vornikatomic {

template <class T>
class Number {
 public:
  Number() = default;
  explicit Number(T v) : core_(v) {}
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;

  T Load() const { return core_.load(); }
  void Store(T v) { core_.store(v); }
  T Add(T delta) { return Wrap(core_.fetch_add(delta), delta, true); }
  T Sub(T delta) { return Wrap(core_.fetch_sub(delta), delta, false); }
  T Increment() { return Add(1); }
  T Decrement() { return Sub(1); }
  bool CompareAndSwap(T old_v, T new_v) { return core_.compare_exchange_strong(old_v, new_v); }
  T Swap(T v) { return core_.exchange(v); }

 private:
  using U = std::make_unsigned_t<T>;
  // The new value computed in unsigned arithmetic so signed overflow wraps instead of being UB.
  static T Wrap(T before, T delta, bool add) {
    U b = static_cast<U>(before), d = static_cast<U>(delta);
    return static_cast<T>(add ? U(b + d) : U(b - d));
  }
  std::atomic<T> core_{0};
};

using Int32 = Number<int32_t>;
using Uint32 = Number<uint32_t>;
using Uint64 = Number<uint64_t>;
using Int64 = Number<int64_t>;

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) { Store(v); }
  bool Load() const { return v_.Load() == 1; }
  void Store(bool v) { v_.Store(v ? 1 : 0); }
  bool CompareAndSwap(bool o, bool n) { return v_.CompareAndSwap(o ? 1 : 0, n ? 1 : 0); }
  bool Swap(bool n) { return v_.Swap(n ? 1 : 0) == 1; }

 private:
  Int32 v_;
};

}  // namespace vornikatomic
