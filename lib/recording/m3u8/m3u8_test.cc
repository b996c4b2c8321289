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

TEST(MediaPlaylist, EachSegmentKeepsItsOwnDurationAsLengthsRepeatAndChange) {
  const double durations[] = {4.0, 4.0, 2.5, 2.5, 4.0, 4.0004, 0.0};
  const char* want[] = {"4.000", "4.000", "2.500", "2.500", "4.000", "4.000", "0.000"};
  MediaPlaylist p;
  for (double d : durations) p.Append("s.mp4", d);
  std::string body;
  for (const char* w : want) body += std::string("#EXTINF:") + w + ",\ns.mp4\n";
  EXPECT_EQ(p.Encode(), "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:5\n" + body +
                            "#EXT-X-ENDLIST\n");
}

}  // namespace
}  // namespace m3u8
