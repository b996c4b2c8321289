#include "vidadedav/pkg/rtc/pub_clock.h"

namespace rtc {

int64_t PubClock::Map(Track t, int64_t rtpMs, Clock::time_point arrived) {
  if (!start_) start_ = arrived;
  auto& offset = offset_[t];
  if (!offset) {
    // A clock that went back counts as no time since the start.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(arrived - *start_).count();
    offset = (since > 0 ? since : 0) - rtpMs;
  }
  return rtpMs + *offset;
}

}  // namespace rtc
