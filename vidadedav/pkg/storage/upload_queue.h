// The process-wide upload queue: first in, first out, bounded, shared by every worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace storage {

struct FragmentInfo {
  std::string StreamName;  // device id "_" channel id
  int64_t StartAt = 0;     // Unix ms
  int64_t Duration = 0;    // ms
  std::vector<uint8_t> Data;
  int64_t Retry = 0;       // failed attempts so far
};

// The stop signal of one generation of workers.
struct StopSignal {
  std::atomic<bool> stopped{false};
};

class FragmentQueue {
 public:
  explicit FragmentQueue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Producers: false when the queue is full or closed.
  bool TryPush(FragmentInfo f);
  // A fragment put back for another attempt goes to the tail even when the queue is full,
  // so workers never wait on each other for room (at most one per worker over the bound).
  void PushBack(FragmentInfo f);
  // The oldest fragment, or nothing once stop is triggered (woken by Wake).
  std::optional<FragmentInfo> PopOrStop(const StopSignal& stop);
  void Wake();
  size_t Len() const;
  size_t Cap() const { return cap_; }
  // Closes the queue and hands out what was waiting, oldest first.
  std::deque<FragmentInfo> CloseAndDrain();

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FragmentInfo> q_;
  bool closed_ = false;
};

// The queue in force (none before the first Reload).
std::shared_ptr<FragmentQueue> UploadQueue();
void SetUploadQueue(std::shared_ptr<FragmentQueue> q);
// Hands a finished fragment to the workers; false when there is no queue or it is full.
bool PushFragment(FragmentInfo f);

}  // namespace storage
