// One worker thread that runs posted functions in order: the stand-in for an event loop in
// the SRT package's tests and benchmark.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "vidadedav/pkg/srt/server.h"

namespace srt::testing {

class Serial {
 public:
  Serial() : th_([this] { run(); }) {}
  ~Serial() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  Post poster() {
    return [this](std::function<void()> f) {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(f));
      cv_.notify_all();
    };
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      f();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace srt::testing
