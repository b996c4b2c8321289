/*
 * Guards a count with a mutex and wakes every waiter when it is at zero or below after a change.
 */
#include "lib/pkg/conc/wait_group.h"

namespace conc {

void WaitGroup::Add(std::int64_t n) {
  bool zero;
  {
    std::lock_guard lk(mu_);
    n_ += n;
    zero = n_ <= 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    // Taking mu_ keeps this notify from falling between a waiter's check of ctx.Done() and its
    // sleep, where it would be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  bool zero;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ <= 0 || ctx.Done(); });
    zero = n_ <= 0;
  }
  ctx.RemoveOnDone(reg);
  return zero;
}

std::int64_t WaitGroup::Count() {
  std::lock_guard lk(mu_);
  return n_;
}

}  // namespace conc
