/*
 * Keeps a list of schedules and launches their jobs from one loop thread. The loop sleeps until
 * the earliest next time; adding, removing or stopping cancels that sleep through wake_, so the
 * loop works out its wait again. mu_ guards the entries, running_ and wake_, and is not held
 * during the sleep.
 */
#include "lib/crontab/cron.h"

#include <algorithm>

#include "lib/pkg/conc/go.h"

namespace crontab {

Cron::Cron(std::shared_ptr<conc::Clock> clock) : clock_(clock ? std::move(clock) : conc::SystemClockPtr()) {}

Cron::~Cron() { Stop(); }

std::expected<int, std::string> Cron::AddFunc(std::string_view spec, Job job) {
  auto sched = ParseSchedule(spec);
  if (!sched) return std::unexpected(sched.error());
  std::lock_guard lk(mu_);
  Item it;
  it.e.id = ++next_id_;
  it.e.job = std::move(job);
  it.schedule = std::move(*sched);
  // Before Start the time stays zero; Start then fills it in for the entries already present.
  if (running_) it.e.next = it.schedule->Next(clock_->WallNow());
  items_.push_back(std::move(it));
  WakeLocked();
  return items_.back().e.id;
}

void Cron::Remove(int id) {
  std::lock_guard lk(mu_);
  std::erase_if(items_, [&](const Item& it) { return it.e.id == id; });
  WakeLocked();
}

std::vector<Cron::Entry> Cron::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  out.reserve(items_.size());
  for (const auto& it : items_) out.push_back(it.e);
  return out;
}

std::optional<Cron::Entry> Cron::Get(int id) const {
  std::lock_guard lk(mu_);
  for (const auto& it : items_) {
    if (it.e.id == id) return it.e;
  }
  return std::nullopt;
}

void Cron::Start() {
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  auto now = clock_->WallNow();
  for (auto& it : items_) it.e.next = it.schedule->Next(now);
  thread_ = std::thread([this] { Loop(); });
}

void Cron::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    running_ = false;
    WakeLocked();
    t = std::move(thread_);
  }
  // Joined after mu_ is released, because the loop needs that lock to see running_ turned false.
  if (t.joinable()) t.join();
}

void Cron::WakeLocked() {
  if (wake_) wake_();
}

void Cron::Loop() {
  for (;;) {
    conc::Context wake_ctx;
    std::chrono::nanoseconds wait = std::chrono::hours(100000);
    {
      std::lock_guard lk(mu_);
      if (!running_) return;
      auto [ctx, cancel] = conc::WithCancel(conc::Background());
      wake_ctx = ctx;
      // Set under the lock that also covers the wait's calculation, so a change made before the
      // sleep begins still cancels it.
      wake_ = cancel;
      auto now = clock_->WallNow();
      for (const auto& it : items_) {
        if (it.e.next == WallTime{}) continue;
        wait = std::min<std::chrono::nanoseconds>(wait, it.e.next - now);
      }
    }
    if (wait < std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds::zero();
    if (!clock_->Sleep(wake_ctx, wait)) continue;  // woken: entries or state changed
    std::lock_guard lk(mu_);
    if (!running_) return;
    auto now = clock_->WallNow();
    for (auto& it : items_) {
      if (it.e.next == WallTime{} || it.e.next > now) continue;
      conc::Go(it.e.job, "cron job");
      it.e.prev = it.e.next;
      // Counted from now, not from the missed time: a loop that wakes late launches one run and
      // not a burst.
      it.e.next = it.schedule->Next(now);
    }
  }
}

}  // namespace crontab
