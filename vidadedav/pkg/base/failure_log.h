#pragma once
// Write failures of one file, logged once per state change: the first failure, the first good
// write after failures, the next failure. A full disk gives a line per change, not one per unit.

namespace base {

class FailureLog {
 public:
  enum Change { kNone, kFailing, kRecovered };
  // Called with each write's outcome; says what changed.
  Change Note(bool failed) {
    if (failed == failing_) return kNone;
    failing_ = failed;
    return failed ? kFailing : kRecovered;
  }
  // A new file starts good.
  void Reset() { failing_ = false; }

 private:
  bool failing_ = false;
};

}  // namespace base
