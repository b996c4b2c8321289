#include "vidadedav/pkg/rtc/pub_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc {
namespace {

using namespace std::chrono_literals;

// A publisher's tracks start their RTP clocks at unrelated values, and its video starts later
// than its sound (at the first key frame): the frames of one moment get one time.
TEST(RtcPubClock, TracksMeetOnOneClock) {
  struct Frame {
    PubClock::Track track;
    int64_t rtpMs;
    std::chrono::milliseconds arrived;  // after the session's first frame
    int64_t want;
  };
  struct Case {
    std::string name;
    std::vector<Frame> frames;
  };
  const auto V = PubClock::kVideo, A = PubClock::kAudio;
  const std::vector<Case> cases = {
      {"video starts 1.5 s after the sound",
       {{A, 47'000'000, 0ms, 0}, {A, 47'000'020, 20ms, 20}, {V, 5'000, 1500ms, 1500}, {A, 47'001'500, 1500ms, 1500},
        {V, 5'040, 1540ms, 1540}}},
      {"video first, sound later on a clock far ahead",
       {{V, 900, 0ms, 0}, {V, 940, 40ms, 40}, {A, 4'000'000'000, 300ms, 300}, {V, 1'200, 300ms, 300}}},
      {"later frames follow their RTP times, not their arrival (jitter, bursts)",
       {{A, 100, 0ms, 0}, {V, 7'000, 80ms, 80}, {A, 120, 90ms, 20}, {V, 7'040, 95ms, 120}, {A, 140, 95ms, 40}}},
      {"a B-frame before the picture that came first",
       {{V, 10'080, 0ms, 0}, {V, 10'200, 40ms, 120}, {V, 10'040, 80ms, -40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PubClock clock;
    const auto t0 = PubClock::Clock::time_point{} + 1000s;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const auto& f = c.frames[i];
      EXPECT_EQ(clock.Map(f.track, f.rtpMs, t0 + f.arrived), f.want) << i;
    }
  }
}

}  // namespace
}  // namespace rtc
