// The process's shared executors: where a task runs instead of on a thread of its own.
//
// - The blocking pool: a fixed set of threads for work that may block (disk, database, DNS,
//   waits on locks or channels). When every thread is held by long blocking work and queued
//   tasks stop moving, it adds a thread, up to a bound, and lets the extras go after a while
//   idle; short tasks alone never make it grow.
// - The timer loop: one event loop that serves every delayed and periodic task of the process;
//   what a timer starts runs on the blocking pool unless it is trivial.
//
// Both live for the process. This header stays free of Asio (executor_asio.h has the
// executors themselves).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace conc {

// Queues fn on the blocking pool; returns at once. fn must catch what it throws.
void PostBlocking(std::function<void()> fn);

// A delayed call on the timer loop; Stop before it fired means it never runs.
class Delayed {
 public:
  virtual ~Delayed() = default;
  // True when the call was still pending (it will not run now).
  virtual bool Stop() = 0;
};

// Calls fn on the timer loop after d (keep fn short: post real work to the blocking pool).
std::shared_ptr<Delayed> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);

// For tests and figures: the blocking pool's threads now, and its fixed size.
struct BlockingPoolStatus {
  size_t threads = 0;
  size_t idle = 0;
  size_t queued = 0;
  size_t base = 0;
};
BlockingPoolStatus BlockingStatus();
// The process's threads now (entries of /proc/self/task).
size_t ProcessThreadCount();

}  // namespace conc
