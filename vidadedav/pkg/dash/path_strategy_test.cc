/*
 * Pins down how stream names, files on disk and request URLs map to one another. The layout is one
 * folder per stream below the output root, with the manifest, init segments and numbered segments
 * inside it. Name building, path joining, the check that a path stays below the root and the way
 * back from a URL each get a test, the last three as tables of cases.
 */
#include "vidadedav/pkg/dash/path_strategy.h"

#include <gtest/gtest.h>

namespace dash {
namespace {

TEST(DashPathStrategy, FileNamesOfOneStream) {
  IPathStrategy& ps = PathStrategy();
  std::string folder = ps.GetMuxerOutPath("/data/dash", "cam1");
  EXPECT_EQ(folder, "/data/dash/cam1");
  EXPECT_EQ(ps.GetLiveMpdFileNameWithPath(folder, ps.GetLiveMpdFileName("cam1")), "/data/dash/cam1/cam1.mpd");
  EXPECT_EQ(ps.GetVideoInitFmp4FileName(folder, "cam1"), "/data/dash/cam1/cam1-init.m4v");
  EXPECT_EQ(ps.GetAudioInitFmp4FileName(folder, "cam1"), "/data/dash/cam1/cam1-init.m4a");
  EXPECT_EQ(ps.GetFileNameWithPath(folder, ps.GetVideoFileName(7, "cam1")), "/data/dash/cam1/cam1-7.m4v");
  EXPECT_EQ(ps.GetFileNameWithPath(folder, ps.GetAudioFileName(1, "cam1")), "/data/dash/cam1/cam1-1.m4a");
  EXPECT_EQ(ps.GetMuxerOutPath("/data/dash/", "cam1"), "/data/dash/cam1");
  EXPECT_EQ(ps.GetMuxerOutPath("out", "cam1"), "out/cam1");
}

// Dot parts and doubled slashes are resolved while joining. An absolute path cannot climb above
// "/", while a relative one keeps the climb that is left over: "a" joined with "../.." gives "..".
TEST(DashPathStrategy, JoinCleansLikeAPath) {
  struct Case {
    std::initializer_list<std::string_view> in;
    const char* want;
  } cases[] = {
      {{"/a", "b"}, "/a/b"},      {{"/a/", "/b/"}, "/a/b"},   {{"a", "", "b"}, "a/b"},
      {{"/a", "..", "b"}, "/b"},  {{"/a", "./b/."}, "/a/b"},  {{"/", "..", ".."}, "/"},
      {{"a", "../.."}, ".."},     {{"", ""}, ""},             {{"a//b", "c"}, "a/b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.in), c.want);
}

// The root itself does not count as inside, and a shared prefix is not enough: "/data/dashx"
// starts with "/data/dash" but is a sibling. Climbing parts are resolved before the comparison.
TEST(DashPathStrategy, PathInsideRoot) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  } cases[] = {
      {"/data/dash", "/data/dash/cam1/cam1.mpd", true},
      {"/data/dash/", "/data/dash/cam1", true},
      {"/data/dash", "/data/dash", false},
      {"/data/dash", "/data/dash/../dash2/x", false},
      {"/data/dash", "/data/dashx/cam1.mpd", false},
      {"/data/dash", "/etc/passwd", false},
      {"/data/dash", "/data/dash/cam1/../../x", false},
      {"out", "out/cam1/cam1-1.m4v", true},
      {"out", "other/cam1", false},
      {"out", "out/../../x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPathInside(c.root, c.path), c.inside) << c.root << " " << c.path;
}

// A manifest's stream is its whole name without the extension, a segment's only the part before
// the first dash. So cam-1.mpd gives "cam-1", but cam-1-3.m4v gives "cam" and lands in another
// folder. Extra folders in the URL do not matter: /dash/x/y/cam1-3.m4a still maps to cam1.
TEST(DashPathStrategy, RequestMapping) {
  struct Case {
    const char* url;
    const char* stream;
    const char* file;
  } cases[] = {
      {"http://127.0.0.1:8080/dash/cam1.mpd", "cam1", "/data/dash/cam1/cam1.mpd"},
      {"http://127.0.0.1:8080/dash/cam1/cam1-init.m4v", "cam1", "/data/dash/cam1/cam1-init.m4v"},
      {"http://127.0.0.1:8080/dash/x/y/cam1-3.m4a", "cam1", "/data/dash/cam1/cam1-3.m4a"},
      {"http://127.0.0.1:8080/dash/cam-1.mpd", "cam-1", "/data/dash/cam-1/cam-1.mpd"},
      {"http://127.0.0.1:8080/dash/cam-1/cam-1-3.m4v", "cam", "/data/dash/cam/cam-1-3.m4v"},
      {"http://127.0.0.1:8080/dash/cam1", "", ""},
  };
  for (const Case& c : cases) {
    auto p = base::ParseUrl(c.url, 80);
    ASSERT_FALSE(p.err) << c.url;
    RequestInfo ri = PathStrategy().GetRequestInfo(p.ctx, "/data/dash");
    EXPECT_EQ(ri.StreamName, c.stream) << c.url;
    EXPECT_EQ(ri.FileNameWithPath, c.file) << c.url;
  }
}

}  // namespace
}  // namespace dash
