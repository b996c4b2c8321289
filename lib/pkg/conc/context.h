// Cancellation signals (Go's context): a Context ends once, by its cancel function, by its
// deadline or with its parent; whoever holds it can ask, wait, or be called back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace conc {

enum class ContextErrc { kCanceled = 1, kDeadlineExceeded = 2 };

const std::error_category& ContextCategory();
std::error_code make_error_code(ContextErrc e);

// "context canceled" and "context deadline exceeded".
inline std::error_code ErrCanceled() { return make_error_code(ContextErrc::kCanceled); }
inline std::error_code ErrDeadlineExceeded() { return make_error_code(ContextErrc::kDeadlineExceeded); }

namespace detail {
struct ContextState;
}

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Callback = std::function<void()>;

  // The background context: never ends.
  Context();

  bool Done() const;
  // Empty until the context has ended.
  std::error_code Err() const;
  std::optional<TimePoint> Deadline() const;

  void Wait() const;
  // True when the context ended within the time.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(TimePoint t) const;

  // Calls fn once the context ends, on the thread that ends it (at once on this thread when
  // it has already ended). Returns a handle for RemoveOnDone; 0 when fn ran at once.
  std::uint64_t OnDone(Callback fn) const;
  // Forgets a callback that has not run yet.
  void RemoveOnDone(std::uint64_t id) const;

 private:
  friend struct ContextMaker;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// Time as the toolkit's timers read it; tests put a FakeClock in its place.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Sleeps for d, or less when ctx ends; true when the whole time passed.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The real clocks.
Clock& SystemClock();
// The same clock as a shared handle (never deleted).
std::shared_ptr<Clock> SystemClockPtr();

// A clock that moves only by Advance; sleepers wake when their time has been reached.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  std::chrono::steady_clock::time_point Now() override;
  std::chrono::system_clock::time_point WallNow() override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  void Advance(std::chrono::nanoseconds d);
  // Blocks until at least n threads sleep on this clock with a wake time still ahead (or
  // the real time-out passes); true when they do.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Sleepers();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace conc

template <>
struct std::is_error_code_enum<conc::ContextErrc> : std::true_type {};
