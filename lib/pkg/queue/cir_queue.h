// CirQueue: a fixed-size history that keeps the newest items, overwriting the oldest once
// full. No lock: the owner serialises access.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace queue {

template <class T>
class CirQueue {
 public:
  // A size of 0 counts as 1.
  explicit CirQueue(std::uint8_t size) : size_(size ? size : 1), data_(size_) {}

  void Push(T v) {
    if (!over_ && size_ == idx_ + 1) over_ = true;
    data_[idx_] = std::move(v);
    idx_ = static_cast<std::uint8_t>((idx_ + 1) % size_);
  }
  std::uint8_t Size() const { return over_ ? size_ : idx_; }
  bool IsFull() const { return over_; }
  // The items, oldest first.
  std::vector<T> Range() const {
    std::uint8_t n = Size();
    std::vector<T> out;
    out.reserve(n);
    unsigned slot = over_ ? idx_ : 0;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(data_[slot]);
      slot = (slot + 1) % size_;
    }
    return out;
  }

 private:
  bool over_ = false;
  std::uint8_t idx_ = 0;
  std::uint8_t size_;
  std::vector<T> data_;
};

template <class T>
std::unique_ptr<CirQueue<T>> NewCirQueue(std::uint8_t size) {
  return std::make_unique<CirQueue<T>>(size);
}

}  // namespace queue
