// Pool: runs one pass of per-item jobs, at most n at a time, each on its own thread; a job
// that throws is logged ("pool", err) and ends alone. Wait joins the pass.
#pragma once

#include <functional>
#include <memory>

namespace pool {

class Pool {
 public:
  // n below 1 counts as 1.
  explicit Pool(int n);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free slot, then starts fn and returns.
  void Go(std::function<void()> fn);
  // Blocks until every job started with Go has ended.
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

std::unique_ptr<Pool> NewPool(int n);

}  // namespace pool
