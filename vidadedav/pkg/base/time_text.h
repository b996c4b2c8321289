// Local calendar parts of a wall-clock time, shared by the readable time forms.
#pragma once

#include <chrono>
#include <ctime>

namespace base {

struct LocalParts {
  std::tm tm{};
  int ms = 0;  // milliseconds within the second
};

inline LocalParts ToLocalParts(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  LocalParts p;
  p.ms = static_cast<int>(ms % 1000);
  if (p.ms < 0) {
    p.ms += 1000;
    --secs;
  }
  localtime_r(&secs, &p.tm);
  return p;
}

}  // namespace base
