// A fixed-capacity FIFO over a ring of slots; one slot stays free so full and empty differ.
// A small lock guards the ring: its users hand packets between tasks, and a slot must never
// be read while another task writes it.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace circularqueue {

extern const vornikerrors::Error ErrCircularQueue;  // "circular queue: fxxk"

template <class T>
class CircularQueue {
 public:
  explicit CircularQueue(size_t n) : capacity_(n + 1), core_(n + 1) {}

  vornikerrors::Error PushBack(T v) {
    std::lock_guard lk(mu_);
    if (FullLocked()) return ErrCircularQueue;
    core_[last_] = std::move(v);
    last_ = (last_ + 1) % capacity_;
    return {};
  }
  std::pair<T, vornikerrors::Error> PopFront() {
    std::lock_guard lk(mu_);
    if (first_ == last_) return {T{}, ErrCircularQueue};
    T v = std::move(core_[first_]);
    core_[first_] = T{};
    first_ = (first_ + 1) % capacity_;
    return {std::move(v), {}};
  }
  std::pair<T, vornikerrors::Error> Front() const {
    std::lock_guard lk(mu_);
    if (first_ == last_) return {T{}, ErrCircularQueue};
    return {core_[first_], {}};
  }
  std::pair<T, vornikerrors::Error> Back() const {
    std::lock_guard lk(mu_);
    if (first_ == last_) return {T{}, ErrCircularQueue};
    return {core_[(last_ + capacity_ - 1) % capacity_], {}};
  }
  std::pair<T, vornikerrors::Error> At(size_t i) const {
    std::lock_guard lk(mu_);
    if (i >= SizeLocked()) return {T{}, ErrCircularQueue};
    return {core_[(first_ + i) % capacity_], {}};
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return SizeLocked();
  }
  bool Full() const {
    std::lock_guard lk(mu_);
    return FullLocked();
  }
  bool Empty() const {
    std::lock_guard lk(mu_);
    return first_ == last_;
  }

 private:
  size_t SizeLocked() const { return (last_ + capacity_ - first_) % capacity_; }
  bool FullLocked() const { return (last_ + 1) % capacity_ == first_; }

  mutable std::mutex mu_;
  size_t capacity_;
  std::vector<T> core_;
  size_t first_ = 0;
  size_t last_ = 0;
};

template <class T>
CircularQueue<T> NewCircularQueue(size_t n) {
  return CircularQueue<T>(n);
}

}  // namespace circularqueue
