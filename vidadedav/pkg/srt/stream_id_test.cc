/*
 * Runs tables of stream ids through GetStreamInfo and RedactStreamId and compares the name, role,
 * secret and masked text.
 */
#include "vidadedav/pkg/srt/stream_id.h"

#include <gtest/gtest.h>

namespace srt {
namespace {

struct Case {
  const char* sid;
  const char* name;
  StreamMode mode;
};

TEST(StreamId, ReadsNameAndRole) {
  // The rows fix the less obvious rules: prefix characters in any mix, order and number, mode
  // names compared by case, the last valid mode or name winning, and items without a one-letter
  // key before '=' skipped.
  const Case cases[] = {
      {"#!::h=cam1,m=publish", "cam1", StreamMode::Publish},
      {"#!::m=request,h=cam1", "cam1", StreamMode::Subscribe},
      {"h=cam1,m=publish", "cam1", StreamMode::Publish},
      {":#!!#h=cam1,m=publish", "cam1", StreamMode::Publish},
      {"#!::h=cam1", "cam1", StreamMode::Reject},
      {"#!::h=cam1,m=play", "cam1", StreamMode::Reject},
      {"#!::h=cam1,m=Publish", "cam1", StreamMode::Reject},
      {"#!::m=publish,m=request", "", StreamMode::Subscribe},
      {"#!::m=publish,m=play", "", StreamMode::Publish},
      {"#!::h=a=b,m=publish", "a", StreamMode::Publish},
      {"#!::r=cam1,m=publish", "", StreamMode::Publish},
      {"#!::h,m=publish", "", StreamMode::Publish},
      {"#!::hh=cam1,m=publish", "", StreamMode::Publish},
      {"#!::h=cam1,h=cam2,m=request", "cam2", StreamMode::Subscribe},
      {"#!::h=,m=publish", "", StreamMode::Publish},
      {"", "", StreamMode::Reject},
      {"#!::", "", StreamMode::Reject},
      {",,,=,==,", "", StreamMode::Reject},
      {"#!::u=admin,h=live/cam1,m=request,s=abc", "live/cam1", StreamMode::Subscribe},
  };
  for (const auto& c : cases) {
    auto info = GetStreamInfo(c.sid);
    EXPECT_EQ(info.StreamName, c.name) << c.sid;
    EXPECT_EQ(info.Mode, c.mode) << c.sid;
    // GetStreamInfo does not set this field, so it keeps its default whatever the id says.
    EXPECT_FALSE(info.Encrypt) << c.sid;
  }
}

// The secret rides in the stream id as a key of its own; logs and URLs show it redacted.
TEST(StreamId, CarriesTheStreamSecret) {
  // name and secret are what GetStreamInfo should read from sid, redacted what RedactStreamId
  // should return for it.
  struct SecretCase {
    const char* sid;
    const char* name;
    const char* secret;
    const char* redacted;
  };
  // A longer key that merely ends in vaz_secret is neither read nor masked, and an item without
  // '=' is copied unchanged. An empty secret is masked all the same, so the output does not show
  // that it was empty.
  const SecretCase cases[] = {
      {"#!::h=cam1,m=publish,vaz_secret=abc", "cam1", "abc", "#!::h=cam1,m=publish,vaz_secret=***"},
      {"#!::vaz_secret=a%3Db,h=cam1,m=request", "cam1", "a%3Db", "#!::vaz_secret=***,h=cam1,m=request"},
      {"vaz_secret=x=y,h=cam1,m=publish", "cam1", "x=y", "vaz_secret=***,h=cam1,m=publish"},
      {"#!::h=cam1,vaz_secret=,m=publish", "cam1", "", "#!::h=cam1,vaz_secret=***,m=publish"},
      {"#!::h=cam1,m=publish,my_vaz_secret=x", "cam1", "", "#!::h=cam1,m=publish,my_vaz_secret=x"},
      {"#!::h=cam1,m=publish,vaz_secret", "cam1", "", "#!::h=cam1,m=publish,vaz_secret"},
  };
  for (const auto& c : cases) {
    auto info = GetStreamInfo(c.sid);
    EXPECT_EQ(info.StreamName, c.name) << c.sid;
    EXPECT_EQ(info.Secret, c.secret) << c.sid;
    EXPECT_EQ(RedactStreamId(c.sid), c.redacted) << c.sid;
  }
}

}  // namespace
}  // namespace srt
