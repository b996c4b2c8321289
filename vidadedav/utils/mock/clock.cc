/*
 * Provides a real clock and a manual one behind the same interface. Real timers and calls go to
 * the process's timer loop, while the manual clock keeps its pending timers and calls in lists and
 * works them off inside Add and Set. Each move first changes the time and rings due timers under
 * the lock, then runs due calls without it, then sleeps a millisecond. Timers deliver through a
 * one-slot queue, so a firing is never blocked by a slow receiver.
 */
#include "vidadedav/utils/mock/clock.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace mock {

// A time already waiting wins: the new one is dropped and false returned, so a receiver that falls
// behind finds the oldest unread time.
bool TimeChan::TrySend(Time t) {
  std::lock_guard lk(mu_);
  if (v_) return false;
  v_ = t;
  cv_.notify_all();
  return true;
}

Time TimeChan::Recv() {
  std::unique_lock lk(mu_);
  // The predicate covers both a time sent before the wait began and a spurious wakeup.
  cv_.wait(lk, [&] { return v_.has_value(); });
  Time t = *v_;
  v_.reset();
  return t;
}

std::optional<Time> TimeChan::TryRecv() {
  std::lock_guard lk(mu_);
  auto t = v_;
  v_.reset();
  return t;
}

std::optional<Time> TimeChan::RecvFor(Duration d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [&] { return v_.has_value(); })) return std::nullopt;
  auto t = v_;
  v_.reset();
  return t;
}

namespace {

// Real timers are calls on the process's timer loop that fill the timer's queue.
class StdTimer : public Timer {
 public:
  explicit StdTimer(Duration d) { arm(d); }
  bool Reset(Duration d) override {
    std::lock_guard lk(mu_);
    bool was = call_->Stop();
    arm(d);
    return was;
  }
  bool Stop() override {
    std::lock_guard lk(mu_);
    return call_->Stop();
  }
  ~StdTimer() override { call_->Stop(); }

 private:
  void arm(Duration d) {
    // The call holds its own reference to the queue rather than to the timer, so a call that runs
    // while the timer is being destroyed still has a live queue to fill.
    call_ = conc::AfterFunc(d, [c = c_] { c->TrySend(std::chrono::system_clock::now()); });
  }
  std::mutex mu_;
  std::shared_ptr<conc::Delayed> call_;
};

class StdClockImpl : public Clock {
 public:
  void Add(Duration) override {}
  std::shared_ptr<Timer> NewTimer(Duration d) override { return std::make_shared<StdTimer>(d); }
  std::shared_ptr<conc::Delayed> AfterFunc(Duration d, std::function<void()> fn) override {
    return conc::AfterFunc(d, std::move(fn));
  }
  Time Now() override { return std::chrono::system_clock::now(); }
  void Set(Time) override {}
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

class FakeClock;

// A call waiting for a manual clock's time.
class FakeCall final : public conc::Delayed {
 public:
  FakeCall(FakeClock* fc, Time due, std::function<void()> fn) : fc_(fc), due_(due), fn_(std::move(fn)) {}
  bool Stop() override;

 private:
  friend class FakeClock;
  FakeClock* fc_;
  Time due_;
  std::function<void()> fn_;
  bool over_ = false;  // under the clock's lock
};

// Holds a plain pointer to its clock, so the clock must outlive every Reset or Stop. A timer sits
// in the clock's list exactly as long as it is neither expired nor stopped.
class FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* fc, Time timing) : fc_(fc), timing_(timing) {}
  bool Reset(Duration d) override;
  bool Stop() override;

 private:
  friend class FakeClock;
  FakeClock* fc_;
  Time timing_;
  bool expired_ = false;
  bool stopped_ = false;
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time t) : now_(t) {}
  void Add(Duration d) override {
    {
      // The lock ends with this block because due calls may use the clock themselves, and the
      // mutex is not recursive.
      std::lock_guard lk(mu_);
      now_ += std::chrono::duration_cast<Time::duration>(d);
      RingTimersIfNeeded();
    }
    RunDueCalls();
    // Let tasks woken by the fired timers run before the caller goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::shared_ptr<Timer> NewTimer(Duration d) override {
    std::lock_guard lk(mu_);
    auto t = std::make_shared<FakeTimer>(this, now_ + std::chrono::duration_cast<Time::duration>(d));
    Insert(t);
    return t;
  }
  std::shared_ptr<conc::Delayed> AfterFunc(Duration d, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    auto c = std::make_shared<FakeCall>(this, now_ + std::chrono::duration_cast<Time::duration>(d), std::move(fn));
    calls_.push_back(c);
    return c;
  }
  Time Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Set(Time t) override {
    {
      std::lock_guard lk(mu_);
      now_ = t;
      RingTimersIfNeeded();
    }
    RunDueCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Sleep(Duration) override {}

 private:
  friend class FakeTimer;
  friend class FakeCall;
  // Inserting behind equal due times keeps the list sorted and lets timers due together ring in
  // the order they were inserted.
  void Insert(const std::shared_ptr<FakeTimer>& t) {
    auto it = std::upper_bound(timers_.begin(), timers_.end(), t->timing_,
                               [](Time v, const std::shared_ptr<FakeTimer>& x) { return v < x->timing_; });
    timers_.insert(it, t);
  }
  bool Erase(FakeTimer* t) {
    auto it = std::find_if(timers_.begin(), timers_.end(), [&](auto& x) { return x.get() == t; });
    if (it == timers_.end()) return false;
    timers_.erase(it);
    return true;
  }
  void RingTimersIfNeeded() {
    size_t n = 0;
    for (; n < timers_.size(); ++n) {
      auto& t = timers_[n];
      // The list is sorted, so the first timer not yet due ends the scan. Each rung timer gets the
      // clock's time, not its own due time: after Add(2s), timers set for 1s and 2s both deliver
      // start + 2s.
      if (t->timing_ > now_) break;
      t->c_->TrySend(now_);
      t->expired_ = true;
    }
    timers_.erase(timers_.begin(), timers_.begin() + n);
  }
  // Due calls run outside the lock, in due order; a call may arm the next one.
  void RunDueCalls() {
    // Only calls due at this moment are collected. One armed by a running call waits for the next
    // Add or Set, even with a zero delay.
    std::vector<std::shared_ptr<FakeCall>> due;
    {
      std::lock_guard lk(mu_);
      for (auto it = calls_.begin(); it != calls_.end();) {
        // Marking the call over while still locked makes a later Stop return false, even if the
        // function has not started yet.
        if ((*it)->due_ <= now_) {
          (*it)->over_ = true;
          due.push_back(std::move(*it));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The list is in arming order, so it needs sorting: calls armed for 3s and then 1s run 1s
    // first. The stable sort keeps arming order for equal times.
    std::stable_sort(due.begin(), due.end(), [](auto& a, auto& b) { return a->due_ < b->due_; });
    for (auto& c : due) {
      auto fn = std::move(c->fn_);
      if (fn) fn();
    }
  }
  std::mutex mu_;
  Time now_;
  std::vector<std::shared_ptr<FakeTimer>> timers_;  // sorted by due time
  std::vector<std::shared_ptr<FakeCall>> calls_;
};

bool FakeCall::Stop() {
  // Declared before the lock guard and so destroyed after it: whatever the function captured is
  // released with the clock unlocked.
  std::function<void()> drop;
  std::lock_guard lk(fc_->mu_);
  if (over_) return false;
  over_ = true;
  drop = std::move(fn_);
  std::erase_if(fc_->calls_, [&](auto& c) { return c.get() == this; });
  return true;
}

bool FakeTimer::Reset(Duration d) {
  std::lock_guard lk(fc_->mu_);
  if (expired_ || stopped_) return false;
  // A timer neither expired nor stopped is in the list, so the search finds it. The copied pointer
  // is what gets inserted again after Erase drops the list's own reference.
  auto self = std::static_pointer_cast<FakeTimer>(
      *std::find_if(fc_->timers_.begin(), fc_->timers_.end(), [&](auto& x) { return x.get() == this; }));
  // Taken out before its time changes, since a changed key left in place would break the sort
  // order that insertion and ringing rely on.
  fc_->Erase(this);
  timing_ = fc_->now_ + std::chrono::duration_cast<Time::duration>(d);
  fc_->Insert(self);
  return true;
}

bool FakeTimer::Stop() {
  std::lock_guard lk(fc_->mu_);
  if (expired_ || stopped_) return false;
  fc_->Erase(this);
  stopped_ = true;
  return true;
}

}  // namespace

Clock& StdClock() {
  // Never destroyed: process-long threads (the snapshot cache's sweep) read it during exit.
  static StdClockImpl* c = new StdClockImpl;
  return *c;
}
std::unique_ptr<Clock> NewStdClock() { return std::make_unique<StdClockImpl>(); }
std::unique_ptr<Clock> NewFakeClock(Time t) { return std::make_unique<FakeClock>(t); }

}  // namespace mock
