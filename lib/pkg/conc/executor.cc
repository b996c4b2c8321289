#include "lib/pkg/conc/executor.h"

#include <dirent.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/conc/log.h"

namespace conc {

namespace asio = boost::asio;

namespace {

void LogEscaped(const std::exception_ptr& e) {
  DefaultLog(LogLevel::kError, "PANIC", {{"err", ExceptionText(e)}, {"stack", CallStack(2)}});
}

class TimerLoop {
 public:
  static TimerLoop& Get() {
    static TimerLoop* l = new TimerLoop();  // lives for the process
    return *l;
  }
  asio::io_context& Ctx() { return ctx_; }

 private:
  TimerLoop() {
    std::thread([this] {
      for (;;) {
        try {
          ctx_.run();
          return;
        } catch (...) {
          LogEscaped(std::current_exception());
        }
      }
    }).detach();
  }
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
};

class DelayedImpl final : public Delayed, public std::enable_shared_from_this<DelayedImpl> {
 public:
  DelayedImpl(asio::io_context& ctx, std::function<void()> fn) : timer_(ctx), fn_(std::move(fn)) {}

  // Every operation on the timer runs on the loop: Asio timers are not safe across threads.
  void Arm(std::chrono::steady_clock::time_point due) {
    asio::post(timer_.get_executor(), [self = shared_from_this(), due] {
      self->timer_.expires_at(due);
      self->timer_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->Fire();
      });
    });
  }

  bool Stop() override {
    std::function<void()> drop;
    {
      std::lock_guard lk(mu_);
      if (over_) return false;
      over_ = true;
      drop = std::move(fn_);
    }
    // Frees the waiting handler now rather than at the due time.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    return true;
  }

 private:
  void Fire() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      if (over_) return;
      over_ = true;
      f = std::move(fn_);
    }
    try {
      f();
    } catch (...) {
      LogEscaped(std::current_exception());
    }
  }

  asio::steady_timer timer_;
  std::mutex mu_;
  bool over_ = false;
  std::function<void()> fn_;
};

// Fixed threads for blocking work. Growth beyond the base size only when queued tasks have not
// moved for a whole check period (every thread held by long blocking work), then by the queued
// tasks' number, so a burst of short tasks never adds threads; the extras leave after a while
// without work.
class BlockingPool {
 public:
  static BlockingPool& Get() {
    static BlockingPool* p = new BlockingPool();  // lives for the process
    return *p;
  }

  void Post(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(fn));
    if (waiting_ > signaled_) {
      ++signaled_;
      lk.unlock();
      cv_.notify_one();
    }
  }

  BlockingPoolStatus Status() {
    std::lock_guard lk(mu_);
    return {threads_, waiting_ - std::min(waiting_, signaled_), queue_.size(), base_};
  }

 private:
  static constexpr size_t kMaxThreads = 64;
  static constexpr auto kCheck = std::chrono::milliseconds(250);
  static constexpr auto kExtraIdle = std::chrono::seconds(30);

  BlockingPool() : base_(std::max<size_t>(4, std::thread::hardware_concurrency())) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < base_; ++i) startWorkerLocked();
    scheduleCheck();
  }

  void startWorkerLocked() {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }

  void worker() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (!queue_.empty()) {
        auto f = std::move(queue_.front());
        queue_.pop_front();
        ++taken_;
        lk.unlock();
        try {
          f();
        } catch (...) {
          LogEscaped(std::current_exception());
        }
        f = nullptr;  // the task's captures go before the next task
        lk.lock();
      }
      ++waiting_;
      auto signaled = [&] { return signaled_ > 0; };
      bool woke = true;
      if (threads_ > base_) {
        woke = cv_.wait_for(lk, kExtraIdle, signaled);
      } else {
        cv_.wait(lk, signaled);
      }
      --waiting_;
      if (woke) {
        --signaled_;
      } else {
        --threads_;
        return;
      }
    }
  }

  void check() {
    std::unique_lock lk(mu_);
    // One thread per queued task at once: tasks that hold a thread for long (loops of stores
    // started together) would otherwise wait a check period each, in turn.
    if (!queue_.empty() && taken_ == takenAtCheck_ && waiting_ <= signaled_)
      for (size_t n = queue_.size(); n > 0 && threads_ < kMaxThreads; --n) startWorkerLocked();
    takenAtCheck_ = taken_;
    lk.unlock();
    scheduleCheck();
  }

  void scheduleCheck() {
    auto t = std::make_shared<asio::steady_timer>(TimerLoop::Get().Ctx());
    t->expires_after(kCheck);
    t->async_wait([this, t](const boost::system::error_code& ec) {
      if (!ec) check();
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  const size_t base_;
  size_t threads_ = 0;
  size_t waiting_ = 0;   // workers inside their wait
  size_t signaled_ = 0;  // wake-ups sent and not yet taken
  uint64_t taken_ = 0;
  uint64_t takenAtCheck_ = 0;
};

}  // namespace

void PostBlocking(std::function<void()> fn) { BlockingPool::Get().Post(std::move(fn)); }

std::shared_ptr<Delayed> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto due = std::chrono::steady_clock::now() + d;
  auto p = std::make_shared<DelayedImpl>(TimerLoop::Get().Ctx(), std::move(fn));
  p->Arm(due);
  return p;
}

BlockingPoolStatus BlockingStatus() { return BlockingPool::Get().Status(); }

size_t ProcessThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

asio::any_io_executor TimerExecutor() { return TimerLoop::Get().Ctx().get_executor(); }

}  // namespace conc
