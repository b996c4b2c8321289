#include <gtest/gtest.h>

#include "lib/recording/cloud/index.h"

namespace cloud {
namespace {

constexpr const char* kHead = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:0\n";

TEST(GeneranM3u8, OneSegment) {
  auto p = GeneranM3u8({"http://h:1/api/records/hls/d/c/20260305/1772704800000-4000.ts"});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::string(kHead) +
                    "#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\n"
                    "http://h:1/api/records/hls/d/c/20260305/1772704800000-4000.ts\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(*GeneranM3u8({}), std::string(kHead) + "#EXT-X-TARGETDURATION:0\n#EXT-X-ENDLIST\n");
}

TEST(GeneranM3u8, DiscontinuitiesAndSkippedAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::string body;  // after the header and target duration
  } cases[] = {
      {"a gap over 2 s",
       {"d/1000000000000-500.mp4", "d/1000000003000-500.mp4"},
       "#EXTINF:0.500,\nd/1000000000000-500.mp4\n#EXT-X-DISCONTINUITY\n#EXTINF:0.500,\nd/1000000003000-500.mp4\n"},
      {"a gap of 2 s is none",
       {"d/1000000000000-500.mp4", "d/1000000002500-500.mp4"},
       "#EXTINF:0.500,\nd/1000000000000-500.mp4\n#EXTINF:0.500,\nd/1000000002500-500.mp4\n"},
      {"TS then MP4",
       {"d/1000000000000-500.ts", "d/1000000000500-500.mp4"},
       "#EXTINF:0.500,\nd/1000000000000-500.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:0.500,\nd/1000000000500-500.mp4\n"},
      {"queries do not change the extension",
       {"d/1000000000000-500.mp4?t=1", "d/1000000000500-500.mp4?t=a.b"},
       "#EXTINF:0.500,\nd/1000000000000-500.mp4?t=1\n#EXTINF:0.500,\nd/1000000000500-500.mp4?t=a.b\n"},
      {"names that do not read are skipped",
       {"d/x.mp4", "d/abc-500.mp4", "d/readme.txt", "d/1000000000000-500.m4s"},
       "#EXTINF:0.500,\nd/1000000000000-500.m4s\n"},
      {"a host holding .ts is no segment name",
       {"http://cdn.tsbox.example/rec/1000000000000-500.mp4"},
       "#EXTINF:0.500,\nhttp://cdn.tsbox.example/rec/1000000000000-500.mp4\n"},
  };
  for (const auto& c : cases) {
    auto p = GeneranM3u8(c.in);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, std::string(kHead) + "#EXT-X-TARGETDURATION:1\n" + c.body + "#EXT-X-ENDLIST\n") << c.name;
  }
}

// The plan's fMP4 recordings are written with the init segment at the head of every file
// (ftyp and moov before the first moof), so each listed segment opens on its own: a map line
// would name an init file that the recording never writes.
TEST(GeneranM3u8, SelfContainedMp4SegmentsNeedNoMap) {
  auto p = GeneranM3u8({"http://h:1/records/hls/d/c/20260305/1772704800000-4000.mp4",
                        "http://h:1/records/hls/d/c/20260305/1772704804000-4000.mp4"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->find("#EXT-X-MAP"), std::string::npos) << *p;
  EXPECT_EQ(p->find("#EXT-X-DISCONTINUITY"), std::string::npos) << *p;
}

TEST(PlaylistReaders, LinksAndIntervals) {
  std::string text = "#EXTM3U\n#EXTINF:4.000,\na/1000000000000-4000.mp4\n\nb/1000000004000-4000.mp4\ntrailing";
  EXPECT_EQ(GetTsListByM3u8(text),
            (std::vector<std::string>{"a/1000000000000-4000.mp4\n", "\n", "b/1000000004000-4000.mp4\n"}));
  EXPECT_EQ(GetLinksByM3u8(text), (std::vector<std::string>{"a/1000000000000-4000.mp4", "", "b/1000000004000-4000.mp4"}));

  std::vector<std::string> paths = {"x/1000000000000-4000.mp4", "x/1000000010000-4000.mp4", "x/1000000040000-1.mp4",
                                    "x/1000000040001-1.mp4", "x/short.mp4", "x/abcdefghijklmnop"};
  EXPECT_EQ(GetTsListByInterval(paths, 1000000020000, 1000000040000),
            (std::vector<std::string>{"x/1000000000000-4000.mp4", "x/1000000010000-4000.mp4", "x/1000000040000-1.mp4"}));
}

}  // namespace
}  // namespace cloud
