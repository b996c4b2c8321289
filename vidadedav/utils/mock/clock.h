// The stream server reads time through a Clock so a manual clock can stand in for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/pkg/conc/executor.h"

namespace mock {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A queue with room for one time: firing never waits for the receiver.
class TimeChan {
 public:
  bool TrySend(Time t);
  Time Recv();                                  // waits
  std::optional<Time> TryRecv();                // never waits
  std::optional<Time> RecvFor(Duration d);      // waits at most d

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Time> v_;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // The queue on which the timer delivers the time when it fires.
  TimeChan& C() { return *c_; }
  // Re-arms a waiting timer; false when it already fired or was stopped.
  virtual bool Reset(Duration d) = 0;
  // Stops a waiting timer; false when it already fired or was stopped.
  virtual bool Stop() = 0;

 protected:
  std::shared_ptr<TimeChan> c_ = std::make_shared<TimeChan>();
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Add(Duration d) = 0;
  virtual std::shared_ptr<Timer> NewTimer(Duration d) = 0;
  // Calls fn once after d, without a thread of its own: the real clock calls it on the
  // process's timer loop, a manual clock on the caller of Add or Set once the time has come.
  // Keep fn short (post real work to the blocking pool).
  virtual std::shared_ptr<conc::Delayed> AfterFunc(Duration d, std::function<void()> fn) = 0;
  virtual Time Now() = 0;
  virtual void Set(Time t) = 0;
  virtual void Sleep(Duration d) = 0;
};

// The real clock (process-wide instance).
Clock& StdClock();
std::unique_ptr<Clock> NewStdClock();
// A manual clock at time `t`: it moves only through Add and Set.
std::unique_ptr<Clock> NewFakeClock(Time t);

}  // namespace mock
