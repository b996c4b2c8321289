#include "vidadedav/utils/defertaskthread/defer_task_thread.h"

#include <chrono>
#include <memory>

#include "lib/pkg/conc/executor.h"

namespace defertaskthread {

namespace {
class Impl : public DeferTaskThread {
 public:
  // The wait is a timer on the process's timer loop; the call itself may block (it removes
  // files), so it runs on the blocking pool.
  void Go(int64_t delayMs, TaskFn fn, std::vector<std::any> param) override {
    auto task = std::make_shared<std::pair<TaskFn, std::vector<std::any>>>(std::move(fn), std::move(param));
    conc::AfterFunc(std::chrono::milliseconds(delayMs > 0 ? delayMs : 0), [task] {
      conc::PostBlocking([task] { task->first(std::move(task->second)); });
    });
  }
};
}  // namespace

DeferTaskThread& DefaultDeferTaskThread() {
  static Impl* d = new Impl();
  return *d;
}

}  // namespace defertaskthread
