#include "vidadedav/pkg/hls/path_strategy.h"

#include <gtest/gtest.h>

#include <chrono>

namespace hls {
namespace {

base::UrlContext Url(const std::string& path) {
  auto r = base::ParseUrl("http://127.0.0.1:8080" + path, 80);
  EXPECT_FALSE(r.err) << path;
  return r.ctx;
}

// A live stream keeps one folder of its whole name (so "cam" and "cam_srt" never nest); only
// the record muxers split "<device>_<channel>" into the recording layout's two folders.
TEST(PathStrategy, LiveFoldersKeepTheWholeNameRecordFoldersSplit) {
  struct Case {
    const char* stream;
    const char* live;
    const char* record;
  } cases[] = {
      {"dev_ch", "/data/dev_ch", "/data/dev/ch"}, {"cam_srt", "/data/cam_srt", "/data/cam/srt"},
      {"a_b_c", "/data/a_b_c", "/data/a/b_c"},    {"_b", "/data/_b", "/data/b"},
      {"a_", "/data/a_", "/data/a"},              {"cam", "/data/cam", "/data/cam"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathStrategy().GetMuxerOutPath("/data", c.stream), c.live) << c.stream;
    EXPECT_EQ(RecordMuxerOutPath("/data", c.stream), c.record) << c.stream;
  }
}

TEST(PathStrategy, FileNames) {
  IPathStrategy& ps = PathStrategy();
  EXPECT_EQ(ps.GetTsLiveM3u8FileName("/d/dev/ch", "dev_ch"), "/d/dev/ch/ts-playlist.m3u8");
  EXPECT_EQ(ps.GetTsRecordM3u8FileName("/d/dev/ch", "dev_ch"), "/d/dev/ch/ts-record.m3u8");
  EXPECT_EQ(ps.GetFmp4LiveM3u8FileName("/d/dev/ch", "dev_ch"), "/d/dev/ch/fmp4-playlist.m3u8");
  EXPECT_EQ(ps.GetFmp4RecordM3u8FileName("/d/dev/ch", "dev_ch"), "/d/dev/ch/fmp4-record.m3u8");
  EXPECT_EQ(ps.GetInitFmp4FileName("/d/dev/ch", "dev_ch"), "/d/dev/ch/dev_ch.mp4");
  EXPECT_EQ(ps.GetTsFileName("dev_ch", 12, 1700000000000), "dev_ch-1700000000000-12.ts");
  // Media segments of live fMP4 are ".m4s": ".mp4" names the initialisation segment.
  EXPECT_EQ(ps.GetFmp4FileName("dev_ch", 3, 1700000000000), "dev_ch-1700000000000-3.m4s");
  EXPECT_EQ(ps.GetTsFileNameWithPath("d//x/", "a.ts"), "d/x/a.ts");
}

TEST(PathStrategy, RequestMapping) {
  struct Case {
    const char* path;
    const char* stream;
    const char* file;  // relative to the root /r
  } cases[] = {
      {"/hls/ts/dev_ch/ts-playlist.m3u8", "dev_ch", "/r/dev_ch/ts-playlist.m3u8"},
      {"/hls/ts/cam_srt/ts-playlist.m3u8", "cam_srt", "/r/cam_srt/ts-playlist.m3u8"},
      {"/hls/cam_srt.m3u8", "cam_srt", "/r/cam_srt/ts-playlist.m3u8"},
      {"/hls/ts/dev_ch/ts-record.m3u8", "dev_ch", "/r/dev_ch/ts-record.m3u8"},
      {"/hls/dev_ch.m3u8", "dev_ch", "/r/dev_ch/ts-playlist.m3u8"},
      {"/hls/ts/dev_ch.m3u8", "dev_ch", "/r/dev_ch/ts-playlist.m3u8"},
      {"/hls/fmp4/dev_ch.m3u8", "dev_ch", "/r/dev_ch/fmp4-playlist.m3u8"},
      {"/a/b/c.m3u8", "c", "/r/c/fmp4-playlist.m3u8"},
      {"/hls/ts/dev_ch/dev_ch-1700000000000-12.ts", "dev_ch", "/r/dev_ch/dev_ch-1700000000000-12.ts"},
      {"/x.ts", "x.ts", "/r/x.ts/x.ts"},
      {"/hls/fmp4/dev_ch/dev_ch.mp4", "dev_ch", "/r/dev_ch/dev_ch.mp4"},
      {"/hls/fmp4/dev_ch/dev_ch-1700000000000-3.m4s", "dev_ch", "/r/dev_ch/dev_ch-1700000000000-3.m4s"},
      {"/hls/ts/dev_ch/index.html", "", ""},
      {"/hls/ts/dev_ch/", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Url(c.path);
    RequestInfo ri = PathStrategy().GetRequestInfo(u, "/r");
    EXPECT_EQ(ri.StreamName, c.stream) << c.path;
    EXPECT_EQ(ri.FileNameWithPath, c.file) << c.path;
  }
}

TEST(PathStrategy, StreamNameFromSegmentName) {
  EXPECT_EQ(DefaultPathStrategy::getStreamNameFromTsFileName("a-b-1-2.ts"), "a-b");
  EXPECT_EQ(DefaultPathStrategy::getStreamNameFromTsFileName("x-1.ts"), "x-1.ts");
  EXPECT_EQ(DefaultPathStrategy::getStreamNameFromFmp4FileName("s-10-2.m4s"), "s");
}

TEST(PathStrategy, CleanAndConfinement) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/../a//b/./c/"), "/a/b/c");
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"", ""}), "");

  struct Case {
    const char* root;
    const char* path;
    bool inside;
  } cases[] = {
      {"/r", "/r/a/b", true},   {"/r", "/r", false},      {"/r", "/rx/a", false},
      {"/r", "/r/../etc", false}, {"./out", "out/a", true}, {"./out", "other", false},
      {"", "a/b", true},        {"", "../a", false},      {"", "/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathInside(c.root, c.path), c.inside) << c.root << " " << c.path;

  for (const char* ok : {"dev_ch", "cam", "a_b_c", "a.b", "..x"}) EXPECT_TRUE(IsSafeStreamName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "..\\x", "a_..", "../x", "x_.", "a\nb"})
    EXPECT_FALSE(IsSafeStreamName(bad)) << bad;
}

TEST(PathStrategy, RecordingLayout) {
  using namespace std::chrono;
  // 2023-11-14 22:13:20 UTC; the day folder follows the local zone.
  int64_t t = 1700000000000;
  std::string day = LocalDay(t);
  ASSERT_EQ(day.size(), 8u);
  struct Case {
    const char* stream;
    double dur;
    const char* ext;
    std::string want;
  } cases[] = {
      {"dev1_ch2", 4.0, "ts", "/root/dev1/ch2/" + day + "/1700000000000-4000.ts"},
      {"dev_ch", 2.9996, "ts", "/root/dev/ch/" + day + "/1700000000000-3000.ts"},
      {"dev_ch", 2.5, "ts", "/root/dev/ch/" + day + "/1700000000000-2500.ts"},
      {"a_b_c", 1.0, "mp4", "/root/a/b_c/" + day + "/1700000000000-1000.mp4"},
      {"cam1", 4.0, "ts", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordSegmentPath("/root", c.stream, t, c.dur, c.ext), c.want) << c.stream;
}

}  // namespace
}  // namespace hls
