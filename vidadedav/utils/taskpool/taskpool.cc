/*
 * Hands each submitted task to an idle worker, to a new worker while the bound allows, or else to
 * a queue. A worker that finishes a task reports back and gets the oldest queued task, an order to
 * quit, or a place in the idle list. The pool's mutex guards these lists, and each worker waits on
 * its own one-slot queue.
 */
#include "vidadedav/utils/taskpool/taskpool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace taskpool {

const vornikerrors::Error ErrTaskPool = vornikerrors::Error::New("vornik.taskpool: fxxk");

namespace {

struct TaskWrapper {
  TaskFn taskFn;
  std::vector<std::any> param;
  bool disposeFlag = false;
};

class PoolImpl;

// One worker: a thread with a one-slot queue.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<TaskWrapper> slot;
  // Overwrites the slot, so it must only be called for a worker with an empty one: a new worker,
  // one just taken off the idle list, or one reporting back.
  void Put(TaskWrapper t) {
    std::lock_guard lk(mu);
    slot = std::move(t);
    cv.notify_one();
  }
  TaskWrapper Take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return slot.has_value(); });
    TaskWrapper t = std::move(*slot);
    slot.reset();
    return t;
  }
};

class PoolImpl : public Pool, public std::enable_shared_from_this<PoolImpl> {
 public:
  explicit PoolImpl(int64_t max) : maxWorkerNum_(max) {}

  // The caller holds the pool's lock or is the only one who knows the pool.
  void StartWorker(std::optional<TaskWrapper> first, bool idle) {
    auto w = std::make_shared<Worker>();
    all_.push_back(w);
    if (idle) idle_.push_back(w);
    if (first) w->Put(std::move(*first));
    // The detached thread owns a reference to the pool, so the pool lives until its last worker
    // leaves. An idle worker leaves only through KillIdleWorkers or Dispose.
    std::thread([self = shared_from_this(), w] { self->Loop(w); }).detach();
  }

  void Go(TaskFn fn, std::vector<std::any> param) override {
    std::lock_guard lk(mu_);
    if (disposeFlag_) return;
    TaskWrapper t{std::move(fn), std::move(param), false};
    if (!idle_.empty()) {
      auto w = idle_.back();
      idle_.pop_back();
      w->Put(std::move(t));
      return;
    }
    if (maxWorkerNum_ == 0 || static_cast<int64_t>(all_.size()) < maxWorkerNum_) {
      StartWorker(std::move(t), false);
      return;
    }
    block_.push_back(std::move(t));
  }

  void KillIdleWorkers() override {
    std::lock_guard lk(mu_);
    if (disposeFlag_) return;
    for (auto& w : idle_) w->Put(TaskWrapper{{}, {}, true});
    idle_.clear();
  }

  void Dispose(int type) override {
    std::lock_guard lk(mu_);
    if (disposeFlag_) return;
    disposeFlag_ = true;
    if (type == DisposeTypeAsap) block_.clear();
    for (auto& w : idle_) w->Put(TaskWrapper{{}, {}, true});
    idle_.clear();
  }

  Status GetCurrentStatus() override {
    std::lock_guard lk(mu_);
    return Status{static_cast<int64_t>(all_.size()), static_cast<int64_t>(idle_.size()),
                  static_cast<int64_t>(block_.size())};
  }

 private:
  void Loop(std::shared_ptr<Worker> w) {
    for (;;) {
      TaskWrapper t = w->Take();
      if (t.disposeFlag) break;
      // Runs without the pool's lock, so a task may itself call Go.
      t.taskFn(std::move(t.param));
      ReportIdle(w);
    }
    std::lock_guard lk(mu_);
    all_.remove(w);
  }

  void ReportIdle(const std::shared_ptr<Worker>& w) {
    std::lock_guard lk(mu_);
    // The queue is looked at before the dispose flag, so tasks kept by Dispose still run before
    // the worker is told to quit.
    if (!block_.empty()) {
      w->Put(std::move(block_.front()));
      block_.pop_front();
    } else if (disposeFlag_) {
      w->Put(TaskWrapper{{}, {}, true});
    } else {
      idle_.push_back(w);
    }
  }

  int64_t maxWorkerNum_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Worker>> idle_;  // most recently idle last
  std::deque<TaskWrapper> block_;
  std::list<std::shared_ptr<Worker>> all_;
  bool disposeFlag_ = false;
};

}  // namespace

std::pair<std::shared_ptr<Pool>, vornikerrors::Error> NewPool(std::initializer_list<ModOption> opts) {
  Option o;
  for (auto& f : opts)
    if (f) f(o);
  // A bound of 0 means no limit and passes with any initial number; a bound of 1 with 2 initial
  // workers is refused.
  if (o.InitWorkerNum < 0 || o.MaxWorkerNum < 0 || (o.MaxWorkerNum > 0 && o.MaxWorkerNum < o.InitWorkerNum))
    return {nullptr, ErrTaskPool};
  auto p = std::make_shared<PoolImpl>(o.MaxWorkerNum);
  for (int64_t i = 0; i < o.InitWorkerNum; ++i) {
    // Started under no lock: nothing else sees the pool yet.
    p->StartWorker(std::nullopt, true);
  }
  return {p, {}};
}

}  // namespace taskpool
