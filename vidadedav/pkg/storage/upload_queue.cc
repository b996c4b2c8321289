/*
 * Implements the bounded fragment queue and the process-wide pointer to the one in use. Producers
 * push through that pointer and workers block in PopOrStop; to stop them, set the stop flag first
 * and then call Wake.
 */
#include "vidadedav/pkg/storage/upload_queue.h"

#include <utility>

namespace storage {

bool FragmentQueue::TryPush(FragmentInfo f) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(f));
  }
  cv_.notify_one();
  return true;
}

void FragmentQueue::PushBack(FragmentInfo f) {
  {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(f));
  }
  cv_.notify_one();
}

std::optional<FragmentInfo> FragmentQueue::PopOrStop(const StopSignal& stop) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stop.stopped.load() || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  if (stop.stopped.load()) return std::nullopt;  // either may win; leave the fragment queued
  FragmentInfo f = std::move(q_.front());
  q_.pop_front();
  return f;
}

// The empty lock matters: a worker that saw the flag unset is then already waiting when the
// notification comes, so it cannot miss it.
void FragmentQueue::Wake() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

size_t FragmentQueue::Len() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

std::deque<FragmentInfo> FragmentQueue::CloseAndDrain() {
  std::lock_guard lk(mu_);
  closed_ = true;
  return std::exchange(q_, {});
}

namespace {
std::mutex gQueueMu;
std::shared_ptr<FragmentQueue> gQueue;
}  // namespace

std::shared_ptr<FragmentQueue> UploadQueue() {
  std::lock_guard lk(gQueueMu);
  return gQueue;
}

void SetUploadQueue(std::shared_ptr<FragmentQueue> q) {
  std::lock_guard lk(gQueueMu);
  gQueue = std::move(q);
}

bool PushFragment(FragmentInfo f) {
  // This copy keeps the queue alive if another thread replaces it meanwhile.
  auto q = UploadQueue();
  return q && q->TryPush(std::move(f));
}

}  // namespace storage
