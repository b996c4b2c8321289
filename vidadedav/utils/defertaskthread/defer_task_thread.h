// Runs a function once after a delay: a timer task, then a blocking-pool task (no cancel, no
// limit, no thread per call).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <vector>

namespace defertaskthread {

using TaskFn = std::function<void(std::vector<std::any>)>;

class DeferTaskThread {
 public:
  virtual ~DeferTaskThread() = default;
  virtual void Go(int64_t delayMs, TaskFn fn, std::vector<std::any> param = {}) = 0;
};

DeferTaskThread& DefaultDeferTaskThread();
inline void Go(int64_t delayMs, TaskFn fn, std::vector<std::any> param = {}) {
  DefaultDeferTaskThread().Go(delayMs, std::move(fn), std::move(param));
}

}  // namespace defertaskthread
