#include "vidadedav/utils/mock/clock.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace mock {

bool TimeChan::TrySend(Time t) {
  std::lock_guard lk(mu_);
  if (v_) return false;
  v_ = t;
  cv_.notify_all();
  return true;
}

Time TimeChan::Recv() {
  std::unique_lock lk(mu_);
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

// One thread serves every real timer of the process; timers are rare (HLS, tests).
class TimerService {
 public:
  using Id = uint64_t;
  static TimerService& Get() {
    static TimerService* s = new TimerService();  // lives for the process
    return *s;
  }
  Id Schedule(std::chrono::steady_clock::time_point due, std::shared_ptr<TimeChan> c) {
    std::lock_guard lk(mu_);
    Id id = ++next_;
    entries_.emplace(id, Entry{due, std::move(c)});
    cv_.notify_all();
    return id;
  }
  bool Cancel(Id id) {
    std::lock_guard lk(mu_);
    return entries_.erase(id) > 0;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<TimeChan> c;
  };
  TimerService() { std::thread([this] { Run(); }).detach(); }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = std::min_element(entries_.begin(), entries_.end(),
                                 [](auto& a, auto& b) { return a.second.due < b.second.due; });
      auto now = std::chrono::steady_clock::now();
      if (it->second.due > now) {
        // Copy: a Cancel while we wait erases the entry that `it` points at.
        const auto due = it->second.due;
        cv_.wait_until(lk, due);
        continue;
      }
      auto c = std::move(it->second.c);
      entries_.erase(it);
      c->TrySend(std::chrono::system_clock::now());
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Id, Entry> entries_;
  Id next_ = 0;
};

class StdTimer : public Timer {
 public:
  explicit StdTimer(Duration d) { id_ = TimerService::Get().Schedule(std::chrono::steady_clock::now() + d, c_); }
  bool Reset(Duration d) override {
    std::lock_guard lk(mu_);
    bool was = TimerService::Get().Cancel(id_);
    id_ = TimerService::Get().Schedule(std::chrono::steady_clock::now() + d, c_);
    return was;
  }
  bool Stop() override {
    std::lock_guard lk(mu_);
    return TimerService::Get().Cancel(id_);
  }
  ~StdTimer() override { TimerService::Get().Cancel(id_); }

 private:
  std::mutex mu_;
  TimerService::Id id_;
};

class StdClockImpl : public Clock {
 public:
  void Add(Duration) override {}
  std::shared_ptr<Timer> NewTimer(Duration d) override { return std::make_shared<StdTimer>(d); }
  Time Now() override { return std::chrono::system_clock::now(); }
  void Set(Time) override {}
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

class FakeClock;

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
      std::lock_guard lk(mu_);
      now_ += std::chrono::duration_cast<Time::duration>(d);
      RingTimersIfNeeded();
    }
    // Let tasks woken by the fired timers run before the caller goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::shared_ptr<Timer> NewTimer(Duration d) override {
    std::lock_guard lk(mu_);
    auto t = std::make_shared<FakeTimer>(this, now_ + std::chrono::duration_cast<Time::duration>(d));
    Insert(t);
    return t;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Sleep(Duration) override {}

 private:
  friend class FakeTimer;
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
      if (t->timing_ > now_) break;
      t->c_->TrySend(now_);
      t->expired_ = true;
    }
    timers_.erase(timers_.begin(), timers_.begin() + n);
  }
  std::mutex mu_;
  Time now_;
  std::vector<std::shared_ptr<FakeTimer>> timers_;  // sorted by due time
};

bool FakeTimer::Reset(Duration d) {
  std::lock_guard lk(fc_->mu_);
  if (expired_ || stopped_) return false;
  auto self = std::static_pointer_cast<FakeTimer>(
      *std::find_if(fc_->timers_.begin(), fc_->timers_.end(), [&](auto& x) { return x.get() == this; }));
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
  static StdClockImpl c;
  return c;
}
std::unique_ptr<Clock> NewStdClock() { return std::make_unique<StdClockImpl>(); }
std::unique_ptr<Clock> NewFakeClock(Time t) { return std::make_unique<FakeClock>(t); }

}  // namespace mock
