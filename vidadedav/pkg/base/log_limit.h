// Holds back lines that a session could write for every packet: at most `burst` lines in each
// interval; the lines held back are counted, so that the next line written can say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "vidadedav/utils/mock/clock.h"

namespace base {

class LogLimit {
 public:
  LogLimit(int burst, mock::Duration every, mock::Clock& clock = mock::StdClock())
      : burst_(burst), every_(every), clock_(&clock) {}

  // Whether a line may be written now; a refused one is counted as held back.
  bool Allow() {
    const mock::Time now = clock_->Now();
    // A clock that went back starts a new interval rather than silencing the lines.
    if (written_ == 0 || now < start_ || now - start_ >= every_) {
      start_ = now;
      written_ = 0;
    }
    if (written_ >= burst_) {
      ++held_;
      return false;
    }
    ++written_;
    return true;
  }
  // The lines held back since the last call.
  int64_t TakeHeld() { return std::exchange(held_, 0); }

 private:
  int burst_;
  mock::Duration every_;
  mock::Clock* clock_;
  mock::Time start_{};
  int written_ = 0;
  int64_t held_ = 0;
};

}  // namespace base
