#include "internal/core/media/model/model.h"

#include <gtest/gtest.h>

namespace media {
namespace {

TEST(ParseStreamName, SplitsAtTheFirstUnderscore) {
  auto n = ParseStreamName("P_P_01");
  EXPECT_TRUE(n.ok);
  EXPECT_EQ(n.DeviceID, "P");
  EXPECT_EQ(n.ChannelKey, "P_01");
}

}  // namespace
}  // namespace media
