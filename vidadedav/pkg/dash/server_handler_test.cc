/*
 * Runs the handler against a small tree of real files and checks statuses, headers and bodies.
 * Most tests go through the fixture's Get, which builds a handler without an access check for each
 * request; the test of the check builds its own. The file layers are shared by the whole process,
 * so the fixture resets them around each test, and tests that change the storage flags do so
 * before their first request.
 */
#include "vidadedav/pkg/dash/server_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/buffered_writer.h"
#include "platform/http/test/test_writer.h"
#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/dash/file_layer.h"
#include "vidadedav/pkg/dash/mpd.h"

namespace dash {
namespace {

namespace fs = std::filesystem;

// Holds a temporary directory with the output root one level below it, which leaves room for files
// outside the root.
class DashServerHandlerTest : public ::testing::Test {
 protected:
  // The layers are reset before the files are written, so no earlier test's storage flags apply.
  // The served files differ in size, so a body's length alone tells which one was sent.
  void SetUp() override {
    ResetFileLayersForTesting();
    root_ = dir_ / "out";
    fs::create_directories(root_ + "/cam1");
    fs::create_directories(root_ + "/cam-1");
    fmp4peer::WriteFile(root_ + "/cam1/cam1.mpd", std::vector<uint8_t>(30, 'm'));
    fmp4peer::WriteFile(root_ + "/cam1/cam1-init.m4v", std::vector<uint8_t>(20, 'i'));
    fmp4peer::WriteFile(root_ + "/cam1/cam1-3.m4v", std::vector<uint8_t>(50, 'v'));
    fmp4peer::WriteFile(root_ + "/cam1/cam1-3.m4a", std::vector<uint8_t>(40, 'a'));
    fmp4peer::WriteFile(root_ + "/cam-1/cam-1.mpd", std::vector<uint8_t>(31, 'm'));
    // Present on disk, yet not reachable by its URL: the request for it is looked up in the folder
    // "cam", which does not exist.
    fmp4peer::WriteFile(root_ + "/cam-1/cam-1-3.m4v", std::vector<uint8_t>(5, 'v'));
    // Outside the root, reachable only by climbing out of it.
    fmp4peer::WriteFile(dir_ / "secret.mpd", std::vector<uint8_t>(7, 's'));
    fmp4peer::WriteFile(dir_ / "secret-1.m4v", std::vector<uint8_t>(7, 's'));
  }
  // Storage flags set inside a test would otherwise stay in force for whatever runs next in the
  // process.
  void TearDown() override { ResetFileLayersForTesting(); }
  // Each call gets a new handler and writer, so between two calls only the file layers and the
  // disk carry state.
  http::BufferedWriter Get(const std::string& target) {
    ServerHandler h(root_, "/dash/");
    http::BufferedWriter w;
    auto r = http::test::MakeRequest("GET", target);
    h.ServeHTTP(w, r);
    return w;
  }

  fmp4peer::TempDir dir_;
  std::string root_;
};

// Tells the two refusals apart: a known type without a file gives 404, an unknown or missing type
// 302. The type is case-sensitive, so cam1.MPD is unknown.
TEST_F(DashServerHandlerTest, StatusTypesAndHeaders) {
  struct Case {
    const char* target;
    int status;
    const char* type;  // nullptr: no body and no type
    size_t size;
  } cases[] = {
      {"/dash/cam1.mpd", 200, "application/dash+xml", 30},
      {"/dash/cam1.mpd?token=abc", 200, "application/dash+xml", 30},
      {"/dash/cam1/cam1-init.m4v", 200, "video/mp4", 20},
      {"/dash/cam1/cam1-3.m4v", 200, "video/mp4", 50},
      {"/dash/cam1/cam1-3.m4a", 200, "audio/mp4", 40},
      {"/dash/cam1/cam1-1.m4v", 404, nullptr, 0},  // left the window
      {"/dash/cam-1.mpd", 200, "application/dash+xml", 31},
      {"/dash/cam-1/cam-1-3.m4v", 404, nullptr, 0},  // maps to the folder "cam"
      {"/dash/cam1.ts", 302, nullptr, 0},
      {"/dash/cam1", 302, nullptr, 0},
      {"/dash/", 302, nullptr, 0},
      {"/dash/cam1.MPD", 302, nullptr, 0},
  };
  for (const Case& c : cases) {
    auto w = Get(c.target);
    EXPECT_EQ(w.Status(), c.status) << c.target;
    EXPECT_EQ(w.body.size(), c.size) << c.target;
    // Holds for the 302 answers too: they name no target, so a client has nowhere to follow them.
    EXPECT_FALSE(w.Headers().Has("Location")) << c.target;
    if (c.type) {
      EXPECT_EQ(w.Headers().Get("Content-Type"), c.type) << c.target;
      EXPECT_EQ(w.Headers().Get("Server"), "vidadedav-dash-server") << c.target;
      EXPECT_EQ(w.Headers().Get("Cache-Control"), "no-cache") << c.target;
      EXPECT_TRUE(w.Headers().Has("Access-Control-Allow-Origin")) << c.target;
    }
  }
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" to a time point; nullopt for any other text.
std::optional<std::chrono::system_clock::time_point> ParseUtcMillis(const std::string& s) {
  std::tm tm{};
  // %n is not counted in sscanf's result, so a full match returns 7. n stays 0 when the text stops
  // matching before the final Z, and the comparison with the size then fails.
  int ms = -1, n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, &n) != 7 ||
      static_cast<size_t>(n) != s.size() || s.size() != 24) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

TEST_F(DashServerHandlerTest, ClockAnswersBesideManifestAndBaseUrl) {
  // The manifest's relative value resolves against the manifest's folder or against its BaseURL.
  for (const char* target : {"/dash/time", "/dash/live/time", "/dash/live/cam1/time", "/dash/time?x=1"}) {
    // Rounded down because the answer carries whole milliseconds. If the clock read 10.3456 s, the
    // answer could be 10.345 s and would seem to lie before an unrounded start.
    auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto w = Get(target);
    auto after = std::chrono::system_clock::now();
    EXPECT_EQ(w.Status(), 200) << target;
    EXPECT_EQ(w.Headers().Get("Cache-Control"), "no-cache") << target;
    EXPECT_TRUE(w.Headers().Has("Access-Control-Allow-Origin")) << target;
    auto t = ParseUtcMillis(w.body);
    ASSERT_TRUE(t) << target << ": " << w.body;
    EXPECT_LE(before, *t) << w.body;
    EXPECT_LE(*t, after) << w.body;
  }
  // Only the bare name: a stream called "time" keeps its manifest and segments.
  EXPECT_EQ(Get("/dash/time.ts").Status(), 302);
  EXPECT_EQ(Get("/dash/times").Status(), 302);
}

// The targets try climbing with plain and percent-encoded dots and slashes, and an absolute path.
// All end in a servable type, so they get past the type gate and must be stopped later, with 404
// instead of 302. In "..-1.m4v" the file name is harmless by itself, but the stream part before
// the dash is "..".
TEST_F(DashServerHandlerTest, NothingOutsideTheRootIsRead) {
  const char* targets[] = {
      "/dash/..%2Fsecret.mpd",
      "/dash/..-1.m4v",
      "/dash/%2E%2E-1.m4v",
      "/dash/..%2F..%2Fsecret-1.m4v",
      "/dash/%2Fetc%2Fpasswd.mpd",
  };
  for (const char* t : targets) {
    auto w = Get(t);
    EXPECT_EQ(w.Status(), 404) << t;
    // An empty body shows that none of the files placed outside the root leaked into the answer.
    EXPECT_TRUE(w.body.empty()) << t;
  }
}

// "%zz" is not a valid escape, so parsing fails. The 404 shows that this branch answered: an
// unknown type would have given 302.
TEST_F(DashServerHandlerTest, UnparsableUrlIsNotFound) {
  auto w = Get("/dash/cam1.mpd%zz");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_TRUE(w.body.empty());
}

TEST_F(DashServerHandlerTest, ManifestFromMemorySegmentsFromDisk) {
  // Puts manifests in memory and leaves segments on disk, so the manifest written by SetUp is out
  // of reach until one is stored through WriteMpdFile.
  SetUseMemoryAsDiskFlag(false, true, false);
  auto miss = Get("/dash/cam1.mpd");
  EXPECT_EQ(miss.Status(), 404) << "the disk manifest is not read";
  std::string doc = "<MPD/>";
  // A true error value means failure, hence ASSERT_FALSE for a successful write.
  ASSERT_FALSE(WriteMpdFile(doc, root_ + "/cam1/cam1.mpd", root_ + "/cam1/cam1.mpd.bak"));
  auto w = Get("/dash/cam1.mpd");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, doc);
  EXPECT_EQ(Get("/dash/cam1/cam1-3.m4v").body.size(), 50u);
}

// With a check set, manifests and segments alike need the token; the manifest hands its
// query on to both segment templates, so a player's segment requests carry it.
TEST_F(DashServerHandlerTest, CheckedManifestsAndSegmentsAndTheTokenHandedOn) {
  const std::vector<Segment> v = {{3, 2000, root_ + "/cam1/cam1-3.m4v", 0}};
  const std::vector<Segment> a = {{3, 2000, root_ + "/cam1/cam1-3.m4a", 0}};
  MpdInfo info;
  info.streamName = "cam1";
  info.video = {v, "avc1.64001f"};
  info.audio = {a, "mp4a.40.2"};
  // A real manifest is needed here, since the filler bytes from SetUp have no templates to extend.
  // It replaces that file on disk.
  const std::string doc = BuildMpd(info);
  fmp4peer::WriteFile(root_ + "/cam1/cam1.mpd", std::vector<uint8_t>(doc.begin(), doc.end()));
  // Built here and not through Get, because the check must be set before the first request. The
  // lambda refers to the local list, which outlives every request made below.
  ServerHandler h(root_, "/dash/");
  std::vector<std::string> asked;
  h.WithAuth([&](const std::string& stream, const std::string& query) {
    asked.push_back(stream);
    // An empty error lets the request through, any other refuses it. The prefix match lets further
    // parameters follow the token.
    return query.starts_with("vaz_secret=good") ? vornikerrors::Error{} : vornikerrors::Error::New("refused");
  });
  auto get = [&](const std::string& target) {
    http::BufferedWriter w;
    auto r = http::test::MakeRequest("GET", target);
    h.ServeHTTP(w, r);
    return w;
  };
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/dash/cam1.mpd", 403},
      {"/dash/cam1.mpd?vaz_secret=bad", 403},
      {"/dash/cam1.mpd?vaz_secret=good", 200},
      {"/dash/cam1/cam1-init.m4v", 403},
      {"/dash/cam1/cam1-3.m4v?vaz_secret=bad", 403},
      {"/dash/cam1/cam1-3.m4a", 403},
      {"/dash/cam1/cam1-init.m4v?vaz_secret=good", 200},
      {"/dash/cam1/cam1-3.m4v?vaz_secret=good", 200},
      {"/dash/cam1/cam1-3.m4a?vaz_secret=good", 200},
      {"/dash/time", 200},  // the players' clock carries no media
  };
  for (const Case& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.Status(), c.status) << c.target;
    if (c.status != 200) EXPECT_TRUE(w.body.empty()) << c.target;
  }
  // The check is given the stream, not the file: cam1-init.m4v and cam1-3.m4a both ask for "cam1".
  for (const auto& s : asked) EXPECT_EQ(s, "cam1");

  auto w = get("/dash/cam1.mpd?vaz_secret=good&x=a$b");
  ASSERT_EQ(w.Status(), 200);
  // The query lands in an XML attribute that is also a DASH template. So "&" must become "&amp;",
  // and "$", which delimits identifiers such as $Number$, must be doubled to stand for itself.
  const std::string q = "?vaz_secret=good&amp;x=a$$b";
  for (const char* ext : {"m4v", "m4a"}) {
    EXPECT_NE(w.body.find("initialization=\"cam1-init." + std::string(ext) + q + "\""), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("media=\"cam1-$Number$." + std::string(ext) + q + "\""), std::string::npos) << w.body;
  }
  // The rest of the manifest is as written.
  EXPECT_EQ(AddQueryToTemplates(w.body, ""), w.body);
  // Cutting out every inserted query must give back the built manifest byte for byte, which proves
  // that nothing else was changed.
  std::string back = w.body;
  for (size_t at; (at = back.find(q)) != std::string::npos;) back.erase(at, q.size());
  EXPECT_EQ(back, doc);
}

// The third flag turns on mapped reads. The handler must release the mapping after writing the
// body, so no cached entry is left once the request ends.
TEST_F(DashServerHandlerTest, MmapReadsAreGivenBack) {
  SetUseMemoryAsDiskFlag(false, false, true);
  EXPECT_EQ(Get("/dash/cam1/cam1-3.m4v").body.size(), 50u);
  auto* disk = dynamic_cast<filesystemlayer::FslDisk*>(&SegmentLayer());
  // Stops the test if the segment layer is not the disk one, before the null pointer is used.
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->CachedCount(), 0u);
}

}  // namespace
}  // namespace dash
