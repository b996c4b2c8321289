// How many connections one peer address may hold at once on an RTSP listener, and when a
// refusal is worth a log line.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <unordered_map>

#include "vidadedav/utils/mock/clock.h"

namespace rtsp {

class ConnLimit {
 public:
  // A refused address is logged at most once in this interval.
  static constexpr mock::Duration kRefusalLogEvery = std::chrono::minutes(1);

  struct Admission {
    bool admitted = false;
    // Refused, and the first refusal of this address in kRefusalLogEvery: write the line.
    bool log = false;
    // Refusals of this address since its last logged one (this one included).
    int64_t refused = 0;
  };

  explicit ConnLimit(int64_t max, mock::Clock& clock = mock::StdClock()) : max_(max), clock_(&clock) {}

  Admission Admit(const std::string& peer);
  void Release(const std::string& peer);
  int64_t Max() const { return max_; }
  // Addresses with an entry: those holding connections and those refused within the interval.
  size_t Size();

 private:
  struct Entry {
    int64_t conns = 0;
    int64_t refused = 0;       // since the last logged refusal
    mock::Time loggedAt{};     // the last logged refusal; zero: none
  };
  bool keep(const Entry& e, mock::Time now) const;
  void prune(mock::Time now);

  const int64_t max_;
  mock::Clock* clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  mock::Time prunedAt_{};                           // guarded by mu_
};

}  // namespace rtsp
