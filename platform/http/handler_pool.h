// Threads that run handlers off the event loops. Grows up to a bound when every thread is
// busy (handlers may block for long, a streaming answer for the life of its client) and
// shrinks again after a minute without work.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace http {

class HandlerPool {
 public:
  explicit HandlerPool(int max_threads, int keep_threads = 4);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs f on a pool thread; queued when the pool is at its bound.
  void Submit(std::move_only_function<void()> f);

 private:
  void Worker();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::move_only_function<void()>> queue_;
  int max_;
  int keep_;
  int threads_ = 0;
  int idle_ = 0;
  bool stop_ = false;
};

}  // namespace http
