#include "platform/http/handler_pool.h"

#include <chrono>
#include <thread>

namespace http {

HandlerPool::HandlerPool(int max_threads, int keep_threads)
    : max_(max_threads < 1 ? 1 : max_threads), keep_(keep_threads < 1 ? 1 : keep_threads) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  done_cv_.wait(lk, [&] { return threads_ == 0; });
}

void HandlerPool::Submit(std::move_only_function<void()> f) {
  std::unique_lock lk(mu_);
  queue_.push_back(std::move(f));
  if (idle_ > 0) {
    --idle_;  // claimed; the woken worker does not count itself idle again
    lk.unlock();
    cv_.notify_one();
    return;
  }
  if (threads_ < max_) {
    ++threads_;
    std::thread([this] { Worker(); }).detach();
  }
}

void HandlerPool::Worker() {
  std::unique_lock lk(mu_);
  while (true) {
    while (!queue_.empty()) {
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      f();
      f = nullptr;
      lk.lock();
    }
    if (stop_) break;
    ++idle_;
    bool woke = cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !queue_.empty() || stop_; });
    if (!woke || stop_) {
      // Not claimed by Submit: still counted idle.
      if (idle_ > 0 && queue_.empty()) --idle_;
      if (stop_ || threads_ > keep_) break;
    }
  }
  --threads_;
  done_cv_.notify_all();
}

}  // namespace http
