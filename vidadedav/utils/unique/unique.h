// Unique keys that name every long-lived object of the stream server in logs and statistics.
#pragma once

#include <string>

#include "vidadedav/utils/vornikatomic/atomic.h"

namespace unique {

class SingleGenerator {
 public:
  explicit SingleGenerator(std::string prefix) : prefix_(std::move(prefix)) {}
  // The prefix followed by the next counter value; the first key ends in 1.
  std::string GenUniqueKey() { return prefix_ + std::to_string(id_.Increment()); }

 private:
  std::string prefix_;
  vornikatomic::Uint64 id_;
};

inline SingleGenerator NewSingleGenerator(std::string prefix) { return SingleGenerator(std::move(prefix)); }

}  // namespace unique
