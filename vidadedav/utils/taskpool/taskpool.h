// Runs submitted functions on reusable worker threads: an initial number, an optional upper
// bound and an unbounded FIFO for work that finds no free worker. With one worker at most the
// tasks run strictly one after another in submission order.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace taskpool {

extern const vornikerrors::Error ErrTaskPool;  // "vornik.taskpool: fxxk"

struct Option {
  int64_t InitWorkerNum = 0;
  int64_t MaxWorkerNum = 0;  // 0: no bound
};
using ModOption = std::function<void(Option&)>;

using TaskFn = std::function<void(std::vector<std::any>)>;

struct Status {
  int64_t TotalWorkerNum = 0;
  int64_t IdleWorkerNum = 0;
  int64_t BlockTaskNum = 0;
};

enum DisposeType { DisposeTypeAsap = 1, DisposeTypeRunAllBlockTask = 2 };

class Pool {
 public:
  virtual ~Pool() = default;
  virtual void Dispose(int disposeType) = 0;
  virtual Status GetCurrentStatus() = 0;
  // Never waits and never fails; dropped silently after Dispose.
  virtual void Go(TaskFn fn, std::vector<std::any> param = {}) = 0;
  virtual void KillIdleWorkers() = 0;
};

std::pair<std::shared_ptr<Pool>, vornikerrors::Error> NewPool(std::initializer_list<ModOption> opts = {});

}  // namespace taskpool
