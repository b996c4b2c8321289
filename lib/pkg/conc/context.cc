/*
 * Implements contexts as shared state nodes, plus a real clock and a hand-moved one. Every end of
 * a context goes through CancelState: it records the error under the node's mutex, wakes waiters,
 * then runs the callbacks unlocked. A child hears of its parent's end through a callback
 * registered on the parent, and both links are weak, so neither keeps the other alive. One
 * detached thread serves the deadlines. A thread may take the deadline service's mutex while
 * holding a node's, never the reverse.
 */
#include "lib/pkg/conc/context.h"

#include <condition_variable>
#include <iterator>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace conc {

namespace {

class ContextCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "context"; }
  std::string message(int ev) const override {
    switch (static_cast<ContextErrc>(ev)) {
      case ContextErrc::kCanceled: return "context canceled";
      case ContextErrc::kDeadlineExceeded: return "context deadline exceeded";
    }
    return "context error";
  }
};

}  // namespace

const std::error_category& ContextCategory() {
  // Error codes compare categories by address, so there is one object, and it is never destroyed.
  static auto* cat = new ContextCategoryImpl();
  return *cat;
}

std::error_code make_error_code(ContextErrc e) { return {static_cast<int>(e), ContextCategory()}; }

namespace detail {

// Shared by all copies of a Context and guarded by mu. err is set once and never cleared; a
// non-empty err is what "ended" means. cv serves both threads waiting for err and removers waiting
// for firing to drop.
struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::error_code err;
  std::optional<Context::TimePoint> deadline;
  std::map<std::uint64_t, Context::Callback> callbacks;
  // Ids start at 1, which leaves 0 free to mean "nothing registered".
  std::uint64_t next_id = 1;
  bool background = false;
  // Registration on the parent, dropped when this context ends first.
  std::weak_ptr<ContextState> parent;
  std::uint64_t parent_reg = 0;
  // Key of the pending deadline in the deadline service.
  std::uint64_t deadline_key = 0;
  // Callbacks are running on firing_thread; removers wait for them to finish.
  bool firing = false;
  std::thread::id firing_thread;
};

}  // namespace detail

namespace {

using detail::ContextState;

// Once it returns, the callback is neither pending nor running (unless removed from
// inside a callback of the same context), so its captures may go away.
void RemoveCallback(ContextState& s, std::uint64_t id) {
  std::unique_lock lk(s.mu);
  // The erase succeeds only while CancelState has not yet taken the map; after that the callback
  // may be running.
  if (s.callbacks.erase(id)) return;
  // The firing thread itself must not wait here: it would wait for its own callback to return.
  if (s.firing && s.firing_thread != std::this_thread::get_id()) {
    s.cv.wait(lk, [&] { return !s.firing; });
  }
}

void CancelState(const std::shared_ptr<ContextState>& s, std::error_code err);

// One thread for every deadline of the process; it ends contexts whose time has come.
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService* svc = new DeadlineService();  // lives for the process
    return *svc;
  }

  std::uint64_t Add(Context::TimePoint t, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    // The key keeps timers with equal times apart, and starting at 1 lets a deadline_key of 0 mean
    // "no timer".
    std::uint64_t key = ++next_;
    // Only a new earliest timer has to wake the loop; for a later one its current sleep is still
    // short enough.
    bool first = timers_.empty() || t < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(t, key), std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    if (first) cv_.notify_one();
    return key;
  }

  // Does not wake the loop: it wakes at the old time at the latest, finds nothing due and looks
  // again. Removing a timer that has already fired does nothing.
  void Remove(Context::TimePoint t, std::uint64_t key) {
    std::lock_guard lk(mu_);
    timers_.erase(std::make_pair(t, key));
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first.first > now) {
        // a copy: Remove may erase the timer (and its key) while we sleep on it
        const Context::TimePoint until = it->first.first;
        cv_.wait_until(lk, until);
        continue;
      }
      auto s = it->second.lock();
      timers_.erase(it);
      // CancelState calls Remove, which locks mu_, so holding it here would deadlock. Callbacks
      // run on this thread, and a slow one delays all later deadlines.
      lk.unlock();
      if (s) CancelState(s, ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Context::TimePoint, std::uint64_t>, std::weak_ptr<ContextState>> timers_;
  std::uint64_t next_ = 0;
  bool started_ = false;
};

// The first error wins; later calls return at once. Callbacks run in order of registration and
// without the lock, so they may query this same context.
void CancelState(const std::shared_ptr<ContextState>& s, std::error_code err) {
  std::map<std::uint64_t, Context::Callback> cbs;
  std::weak_ptr<ContextState> parent;
  std::uint64_t parent_reg = 0;
  std::uint64_t deadline_key = 0;
  std::optional<Context::TimePoint> deadline;
  {
    std::lock_guard lk(s->mu);
    if (s->err || s->background) return;
    s->err = err;
    cbs.swap(s->callbacks);
    parent = s->parent;
    parent_reg = s->parent_reg;
    deadline_key = s->deadline_key;
    deadline = s->deadline;
    s->firing = true;
    s->firing_thread = std::this_thread::get_id();
  }
  // Waiters see err now and need not sit through the callbacks; the second notify below is for
  // removers waiting on firing.
  s->cv.notify_all();
  for (auto& [id, cb] : cbs) cb();
  {
    std::lock_guard lk(s->mu);
    s->firing = false;
  }
  s->cv.notify_all();
  // When the parent's own callback brought us here, this runs on the parent's firing thread and
  // returns without waiting.
  if (auto p = parent.lock(); p && parent_reg) RemoveCallback(*p, parent_reg);
  if (deadline_key && deadline) DeadlineService::Get().Remove(*deadline, deadline_key);
}

// Never destroyed: detached threads may use it while the process exits.
const std::shared_ptr<ContextState>& BackgroundState() {
  static const auto* bg = new std::shared_ptr<ContextState>([] {
    auto s = std::make_shared<ContextState>();
    s->background = true;
    return s;
  }());
  return *bg;
}

}  // namespace

// The friend through which the free functions here reach Context's private constructor and state.
struct ContextMaker {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.s_; }
};

Context::Context() : s_(BackgroundState()) {}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return static_cast<bool>(s_->err);
}

std::error_code Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return static_cast<bool>(s_->err); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Context::WaitUntil(TimePoint t) const {
  std::unique_lock lk(s_->mu);
  // Returns the predicate's value, so an ended context gives true even when t has already passed.
  return s_->cv.wait_until(lk, t, [&] { return static_cast<bool>(s_->err); });
}

std::uint64_t Context::OnDone(Callback fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->background) return 0;  // never runs; nothing to keep
    // The check and the insert share one lock, so fn is either in the map CancelState takes or
    // runs below; it can't be lost between the two.
    if (!s_->err) {
      std::uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(std::uint64_t id) const {
  if (id) RemoveCallback(*s_, id);
}

Context Background() { return Context(); }

namespace {

// Builds the node, links it to the parent, then arms its own deadline if it has one. Until it
// returns, only the parent or that deadline can end the child.
std::pair<Context, CancelFunc> MakeChild(const Context& parent, std::optional<Context::TimePoint> deadline) {
  const auto& ps = ContextMaker::State(parent);
  auto s = std::make_shared<ContextState>();
  {
    std::lock_guard lk(ps->mu);
    s->deadline = ps->deadline;
  }
  // The deadline this context enforces itself; when the parent's comes first, the parent
  // ends us then.
  bool own = false;
  Context::TimePoint own_at{};
  // With a parent deadline in 10ms, asking for 1h keeps 10ms and sets no timer, while asking for
  // 5ms gives the child its own. On a tie the parent's serves.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) {
    s->deadline = *deadline;
    own = true;
    own_at = *deadline;
  }

  std::weak_ptr<ContextState> weak = s;
  if (!ps->background) {
    s->parent = ps;
    // The callback sits in the parent's map: a strong child would live as long as the parent, and
    // a strong parent would own itself. If the parent has already ended, this runs at once and the
    // child is born ended.
    std::uint64_t reg = parent.OnDone([weak, ps_weak = std::weak_ptr<ContextState>(ps)] {
      auto child = weak.lock();
      auto p = ps_weak.lock();
      if (child && p) {
        std::error_code err;
        {
          std::lock_guard lk(p->mu);
          err = p->err;
        }
        CancelState(child, err);
      }
    });
    std::lock_guard lk(s->mu);
    s->parent_reg = reg;
  }
  if (own) {
    // A deadline already past ends the context before it is returned, without a trip through the
    // service thread.
    if (own_at <= std::chrono::steady_clock::now()) {
      CancelState(s, ErrDeadlineExceeded());
    } else {
      std::lock_guard lk(s->mu);
      // Checking err and storing the key under one lock means CancelState either sees the key to
      // remove or has already set err, and then no timer is added.
      if (!s->err) s->deadline_key = DeadlineService::Get().Add(own_at, weak);
    }
  }
  // Holds the context weakly, so calling it after the last Context is gone does nothing.
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) CancelState(c, ErrCanceled());
  };
  return {ContextMaker::Make(std::move(s)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  return MakeChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return MakeChild(parent, std::chrono::steady_clock::now() + d);
}

// ---- clocks ----

namespace {

class RealClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    // With no time to sleep, the answer is just whether ctx is still alive.
    if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
    return !ctx.WaitFor(d);
  }
};

}  // namespace

Clock& SystemClock() {
  static auto* c = new RealClock();  // never destroyed, like every process-wide state here
  return *c;
}

// The empty deleter leaves the process-wide clock alone when the last handle goes.
std::shared_ptr<Clock> SystemClockPtr() { return std::shared_ptr<Clock>(&SystemClock(), [](Clock*) {}); }

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::nanoseconds offset{0};
  // Wake times of the threads in Sleep; those past the current time count as awake.
  std::multiset<std::chrono::nanoseconds> wakes;
  // Needs mu held. Counts wake times strictly after offset: with offset 9 and wakes {9, 10, 10} it
  // gives 2.
  int PendingLocked() const {
    return static_cast<int>(std::distance(wakes.upper_bound(offset), wakes.end()));
  }
  std::chrono::steady_clock::time_point steady_base = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall_base = std::chrono::system_clock::now();
};

FakeClock::FakeClock() : s_(std::make_shared<State>()) {}
FakeClock::~FakeClock() = default;

std::chrono::steady_clock::time_point FakeClock::Now() {
  std::lock_guard lk(s_->mu);
  return s_->steady_base + s_->offset;
}

std::chrono::system_clock::time_point FakeClock::WallNow() {
  std::lock_guard lk(s_->mu);
  return s_->wall_base + std::chrono::duration_cast<std::chrono::system_clock::duration>(s_->offset);
}

bool FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  std::shared_ptr<State> s = s_;
  std::weak_ptr<State> weak = s;
  // Registered before s->mu is taken, because on an ended ctx the callback runs right here and
  // locks that mutex.
  std::uint64_t reg = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      // The lock keeps the notify from falling between a sleeper's check of ctx and its wait,
      // where it would be missed.
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    }
  });
  bool reached;
  {
    std::unique_lock lk(s->mu);
    auto wake = s->offset + d;
    auto it = s->wakes.insert(wake);
    // Wakes WaitForSleepers, which shares this cv.
    s->cv.notify_all();
    s->cv.wait(lk, [&] { return s->offset >= wake || ctx.Done(); });
    s->wakes.erase(it);
    // If ctx has ended too, that wins, even when the wake time was reached.
    reached = s->offset >= wake && !ctx.Done();
  }
  // Must come after s->mu is released: it may wait for the running callback, which needs that
  // mutex.
  ctx.RemoveOnDone(reg);
  return reached;
}

// Returns without waiting for sleepers to run, but those it reaches stop counting as pending at
// once.
void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(s_->mu);
  s_->offset += d;
  s_->cv.notify_all();
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->PendingLocked() >= n; });
}

int FakeClock::Sleepers() {
  std::lock_guard lk(s_->mu);
  return s_->PendingLocked();
}

}  // namespace conc
