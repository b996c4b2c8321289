// Runs a short job on the blocking pool every period, without a thread of its own: the timer
// loop only posts, and the next period starts when the job has run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/pkg/conc/executor.h"

namespace conc {

class BlockingTicker : public std::enable_shared_from_this<BlockingTicker> {
 public:
  static std::shared_ptr<BlockingTicker> Start(std::chrono::milliseconds every, std::function<void()> job) {
    std::shared_ptr<BlockingTicker> t(new BlockingTicker(every, std::move(job)));
    t->schedule();
    return t;
  }
  ~BlockingTicker() { Stop(); }
  // No run starts after this (one already running may still finish); idempotent.
  void Stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
    if (timer_) timer_->Stop();
  }

 private:
  BlockingTicker(std::chrono::milliseconds every, std::function<void()> job) : every_(every), job_(std::move(job)) {}
  void schedule() {
    std::weak_ptr<BlockingTicker> weak = weak_from_this();
    std::lock_guard l(mu_);
    if (stopped_) return;
    timer_ = AfterFunc(every_, [weak] {
      PostBlocking([weak] {
        if (auto t = weak.lock()) {
          t->job_();
          t->schedule();
        }
      });
    });
  }

  const std::chrono::milliseconds every_;
  const std::function<void()> job_;
  std::mutex mu_;  // the timer and the stop flag
  std::shared_ptr<Delayed> timer_;
  bool stopped_ = false;
};

}  // namespace conc
