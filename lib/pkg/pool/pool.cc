#include "lib/pkg/pool/pool.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "lib/pkg/conc/go.h"
#include "lib/pkg/conc/log.h"
#include "lib/pkg/conc/wait_group.h"

namespace pool {

// Shared with the jobs, so a job may end after its pool is gone.
struct Pool::State {
  explicit State(int n) : size(n < 1 ? 1 : n) {}
  const int size;
  std::mutex mu;
  std::condition_variable freed;
  int running = 0;  // tokens held
  conc::WaitGroup wg;
};

Pool::Pool(int n) : s_(std::make_shared<State>(n)) {}
Pool::~Pool() = default;

void Pool::Go(std::function<void()> fn) {
  {
    std::unique_lock lk(s_->mu);
    s_->freed.wait(lk, [&] { return s_->running < s_->size; });
    ++s_->running;
  }
  s_->wg.Add(1);
  std::thread([s = s_, fn = std::move(fn)] {
    std::string failure;
    bool ok = conc::RunCatching(fn, [&](const std::string& value, const std::string&) { failure = value; });
    // The slot and the count go first; the failure is logged after.
    s->wg.Done();
    {
      std::lock_guard lk(s->mu);
      --s->running;
    }
    s->freed.notify_one();
    if (!ok) conc::DefaultLog(conc::LogLevel::kError, "pool", {{"err", failure}});
  }).detach();
}

void Pool::Wait() { s_->wg.Wait(); }

std::unique_ptr<Pool> NewPool(int n) { return std::make_unique<Pool>(n); }

}  // namespace pool
