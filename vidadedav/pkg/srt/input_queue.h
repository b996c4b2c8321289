// Received bytes on their way from the SRT loop to a session's executor: a bounded hand-over,
// so a session whose executor falls behind drops whole reads (counted) instead of growing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace srt {

// Runs a function later on one executor, in the order of the calls.
using Post = std::function<void(std::function<void()>)>;

class InputQueue {
 public:
  explicit InputQueue(size_t maxBytes) : max_(maxBytes) {}

  // On the SRT loop: posts fn with the data, or drops the data when the bytes already waiting
  // and these would pass the bound. fn must keep the queue's owner alive.
  // Returns false on a drop; firstDrop is set when it is the first since the last post.
  bool Push(const Post& post, std::vector<uint8_t> data, std::function<void(const std::vector<uint8_t>&)> fn,
            bool* firstDrop = nullptr) {
    size_t n = data.size();
    if (queued_.load() + n > max_) {
      dropped_.fetch_add(n);
      bool first = !dropping_.exchange(true);
      if (firstDrop) *firstDrop = first;
      return false;
    }
    dropping_.store(false);
    queued_.fetch_add(n);
    post([this, data = std::move(data), fn = std::move(fn)] {
      queued_.fetch_sub(data.size());
      fn(data);
    });
    return true;
  }
  uint64_t DroppedBytes() const { return dropped_.load(); }
  size_t QueuedBytes() const { return queued_.load(); }

 private:
  const size_t max_;
  std::atomic<size_t> queued_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> dropping_{false};
};

}  // namespace srt
