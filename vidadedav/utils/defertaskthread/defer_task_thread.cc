#include "vidadedav/utils/defertaskthread/defer_task_thread.h"

#include <chrono>
#include <thread>

namespace defertaskthread {

namespace {
class Impl : public DeferTaskThread {
 public:
  void Go(int64_t delayMs, TaskFn fn, std::vector<std::any> param) override {
    std::thread([delayMs, fn = std::move(fn), param = std::move(param)]() mutable {
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      fn(std::move(param));
    }).detach();
  }
};
}  // namespace

DeferTaskThread& DefaultDeferTaskThread() {
  static Impl* d = new Impl();
  return *d;
}

}  // namespace defertaskthread
