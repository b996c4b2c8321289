#include "lib/recording/m3u8/m3u8.h"

#include <gtest/gtest.h>

namespace m3u8 {
namespace {

TEST(MediaPlaylist, EmptyListHasHeaderAndEnd) {
  EXPECT_EQ(MediaPlaylist().Encode(),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:0\n#EXT-X-ENDLIST\n");
}

TEST(MediaPlaylist, TargetDurationRoundsUpAndDurationsHaveThreeDecimals) {
  MediaPlaylist p;
  p.Append("a.mp4", 4.0);
  p.Append("b.mp4", 4.0011, true);
  EXPECT_EQ(p.Encode(),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:5\n"
            "#EXTINF:4.000,\na.mp4\n#EXT-X-DISCONTINUITY\n#EXTINF:4.001,\nb.mp4\n#EXT-X-ENDLIST\n");
}

}  // namespace
}  // namespace m3u8
