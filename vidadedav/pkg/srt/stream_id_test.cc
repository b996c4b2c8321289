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
    EXPECT_FALSE(info.Encrypt) << c.sid;
  }
}

}  // namespace
}  // namespace srt
