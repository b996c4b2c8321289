#include "vidadedav/pkg/httpapi/statsview/statsview.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/test/test_writer.h"
#include "platform/profiler/profiler.h"

namespace {

struct Served {
  int status;
  std::string body;
};

class StatsviewTest : public ::testing::Test {
 protected:
  void SetUp() override { vm_ = statsview::New(router_, {"10.0.0.0/8"}); }
  Served Get(const std::string& target, const std::string& peer = "127.0.0.1") {
    auto req = http::test::MakeRequest("GET", target);
    req.remote_ip = peer;
    req.remote_addr = peer + ":40000";
    http::test::RecordingWriter w;
    router_.ServeHTTP(req, w);
    return {w.Status(), w.body};
  }
  http::Router router_;
  std::shared_ptr<statsview::ViewManager> vm_;
};

TEST_F(StatsviewTest, PeersOutsideTheListAreRefusedBeforeTheHandler) {
  struct Case {
    const char* target;
    const char* peer;
    int status;
  } cases[] = {
      {"/debug/statsview/", "127.0.0.1", 200},  {"/debug/statsview/", "::1", 200},
      {"/debug/statsview/", "10.2.3.4", 200},   {"/debug/statsview/", "192.168.1.9", 403},
      {"/debug/pprof/", "192.168.1.9", 403},    {"/debug/pprof/cmdline", "8.8.8.8", 403},
      {"/debug/statsview/view/heap", "192.168.1.9", 403},
      {"/debug/pprof/heap", "10.9.9.9", 200},
      // the profiles too: refused before the profiler starts
      {"/debug/pprof/profile?seconds=1", "192.168.1.9", 403}, {"/debug/pprof/heap", "192.168.1.9", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.target, c.peer).status, c.status) << c.target << " " << c.peer;
  EXPECT_EQ(Get("/debug/pprof/cmdline", "8.8.8.8").body, "forbidden\n");
}

TEST_F(StatsviewTest, ProfileRoutes) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/debug/pprof/", 200},       {"/debug/pprof/cmdline", 200}, {"/debug/pprof/heap", 200},
      {"/debug/pprof/allocs", 200}, {"/debug/pprof/thread", 200},  {"/debug/pprof/threadcreate", 200},
      {"/debug/pprof/profile?seconds=1", profiler::CpuAvailable() ? 200 : 501},
      {"/debug/pprof/trace", 501},  {"/debug/pprof/symbol", 200},
      {"/debug/pprof/block", 501},  {"/debug/pprof/mutex", 501},   {"/debug/pprof/nothing", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.path).status, c.status) << c.path;
  EXPECT_NE(Get("/debug/pprof/cmdline").body.find("statsview_test"), std::string::npos);
  // The profiles themselves are checked with platform/profiler; here, that the routes reach them.
  if (profiler::HeapAvailable())
    EXPECT_NE(Get("/debug/pprof/heap").body.find("heap profile:"), std::string::npos);
  else
    EXPECT_NE(Get("/debug/pprof/heap").body.find("<malloc"), std::string::npos);
  EXPECT_NE(Get("/debug/pprof/allocs").body.find("heap profile: allocator statistics"), std::string::npos);
  EXPECT_NE(Get("/debug/pprof/thread").body.find("thread profile: total "), std::string::npos);
  if (!profiler::CpuAvailable())
    EXPECT_NE(Get("/debug/pprof/profile").body.find("not available"), std::string::npos);
}

TEST_F(StatsviewTest, PageChartsAndScripts) {
  auto page = Get("/debug/statsview/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Statsview</title>"), std::string::npos);
  for (const char* s : {"/debug/statsview/statics/echarts.min.js", "/debug/statsview/statics/jquery.min.js",
                        "/debug/statsview/statics/themes/macarons.js"})
    EXPECT_NE(page.body.find(s), std::string::npos) << s;
  EXPECT_EQ(page.body.find("http://"), std::string::npos);  // nothing from another origin
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  for (const char* n : {"thread", "heap", "stack", "gcnum", "gcsize", "gccpufraction"}) {
    EXPECT_NE(page.body.find(std::string("id=\"chart_") + n + "\""), std::string::npos) << n;
    auto m = Get(std::string("/debug/statsview/view/") + n);
    ASSERT_EQ(m.status, 200) << n;
    auto j = nlohmann::json::parse(m.body);
    EXPECT_TRUE(j["values"].is_array()) << n;
    EXPECT_TRUE(j.contains("time")) << n;
  }
  struct Script {
    const char* name;
    const char* mark;
  } scripts[] = {{"echarts.min.js", "echarts"}, {"jquery.min.js", "jQuery"}, {"themes/macarons.js", "macarons"},
                 {"themes/westeros.js", "westeros"}};
  for (const auto& s : scripts) {
    auto r = Get(std::string("/debug/statsview/statics/") + s.name);
    EXPECT_EQ(r.status, 200) << s.name;
    EXPECT_NE(r.body.find(s.mark), std::string::npos) << s.name;
  }
  EXPECT_EQ(Get("/debug/statsview/statics/none.js").status, 404);
}

}  // namespace
