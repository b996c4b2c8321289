#include "lib/pkg/web/middleware.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/pkg/web/pprof.h"
#include "lib/pkg/web/writer.h"
#include "platform/expvar/expvar.h"
#include "platform/http/router.h"
#include "platform/http/test/test_writer.h"
#include "platform/profiler/profiler.h"

namespace {

using http::test::MakeRequest;
using http::test::RecordingWriter;

RecordingWriter Serve(http::Router& r, http::Request req) {
  RecordingWriter w;
  r.ServeHTTP(req, w);
  return w;
}

TEST(RateLimiter, BurstRefillAndJanitor) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  web::RateLimiter lim(6, 0.1, [&] { return now; });
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(lim.Allow("a")) << i;
  EXPECT_FALSE(lim.Allow("a"));
  EXPECT_TRUE(lim.Allow("b"));  // keys are independent
  now += std::chrono::seconds(10);
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_FALSE(lim.Allow("a"));
  // Idle past 180 s: dropped, and back with a full bucket.
  now += std::chrono::seconds(181);
  lim.Sweep();
  EXPECT_EQ(lim.Len(), 0u);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(lim.Allow("a")) << i;
  EXPECT_FALSE(lim.Allow("a"));
}

TEST(Middleware, CountersCacheControlAndLevel) {
  http::Router r;
  r.Use(web::Mertics());
  auto requests = expvar::Get("requests");
  auto inflight = expvar::Get("request");
  auto responses = expvar::Get("responses");
  ASSERT_TRUE(requests && inflight && responses);
  std::string during;
  r.GET("/c", web::CacheControlMaxAge(180), [&](http::Context& c) {
    during = inflight->Text();
    c.String(200, "ok");
  });
  r.Handle("HEAD", "/c", web::CacheControlMaxAge(180), [](http::Context& c) { c.Status(200); });
  r.POST("/c", web::CacheControlMaxAge(180), [](http::Context& c) { c.Status(200); });
  r.GET("/admin", [](http::Context& c) {
    if (auto l = c.Query("level"); !l.empty()) c.Set("level", std::stoi(l));
  }, web::AuthLevel(2), [](http::Context& c) { c.String(200, "in"); });

  auto before_req = std::stoll(requests->Text()), before_resp = std::stoll(responses->Text());
  auto before_inflight = inflight->Text();
  auto w = Serve(r, MakeRequest("GET", "/c"));
  EXPECT_EQ(w.header.Get("Cache-Control"), "max-age=180");
  EXPECT_EQ(std::stoll(requests->Text()), before_req + 1);
  EXPECT_EQ(std::stoll(responses->Text()), before_resp + 1);
  EXPECT_EQ(inflight->Text(), before_inflight);
  EXPECT_EQ(std::stoll(during), std::stoll(before_inflight) + 1);
  EXPECT_FALSE(Serve(r, MakeRequest("HEAD", "/c")).header.Has("Cache-Control"));
  EXPECT_FALSE(Serve(r, MakeRequest("POST", "/c")).header.Has("Cache-Control"));

  for (auto [q, ok] : {std::pair{"?level=1", true}, {"?level=2", true}, {"?level=3", false}, {"", false}, {"?level=0", false}}) {
    auto a = Serve(r, MakeRequest("GET", std::string("/admin") + q));
    if (ok) {
      EXPECT_EQ(a.body, "in") << q;
    } else {
      EXPECT_EQ(a.status, 400) << q;
      auto b = nlohmann::json::parse(a.body);
      EXPECT_EQ(b["msg"], "权限不足") << q;
      EXPECT_EQ(b["reason"], "ErrBadRequest") << q;
    }
  }
}

TEST(Middleware, BaseURL) {
  auto req = MakeRequest("GET", "/");
  req.host = "cams.example:10000";
  EXPECT_EQ(web::GetBaseURL(req), "http://cams.example:10000");
  req.tls = true;
  EXPECT_EQ(web::GetBaseURL(req), "https://cams.example:10000");
}

TEST(Writers, EtagHoldsBufferCopiesPerWrite) {
  http::Router r;
  std::string etag_body, buffered;
  r.GET("/etag", [&](http::Context& c) {
    web::EtagWriter ew(c.Writer());
    c.SetWriter(ew);
    c.Next();
    c.SetWriter(ew.Unwrap());
    EXPECT_FALSE(c.Writer().Written());  // nothing reached the client yet
    etag_body = ew.body;
    c.Data(200, "application/json", ew.body);
  }, [](http::Context& c) { c.JSON(200, nlohmann::json{{"a", 1}}); });
  r.GET("/buf", [&](http::Context& c) {
    web::BufferWriter bw(c.Writer(), 100);
    c.SetWriter(bw);
    c.Next();
    buffered = bw.body;
  }, [](http::Context& c) {
    (void)c.Writer().Write(std::string(80, 'a'));
    (void)c.Writer().Write(std::string(120, 'b'));
  });
  auto w = Serve(r, MakeRequest("GET", "/etag"));
  EXPECT_EQ(etag_body, R"({"a":1})");
  EXPECT_EQ(w.body, R"({"a":1})");
  w = Serve(r, MakeRequest("GET", "/buf"));
  EXPECT_EQ(w.body.size(), 200u);                                  // the client gets everything
  EXPECT_EQ(buffered, std::string(80, 'a') + std::string(100, 'b'));  // 100 bytes of each write at most
}

// pprof names the program by the text before the first NUL; a NUL left at the end (a program
// started without arguments) made its shell command fail.
TEST(PProf, CmdlineJoinsTheArgumentsByNulWithoutTheLastOne) {
  using namespace std::string_literals;
  struct Case {
    std::string proc, want;
  } cases[] = {
      {"/opt/ombrino\0"s, "/opt/ombrino"},
      {"/opt/ombrino\0-conf\0/etc/ombrino\0"s, "/opt/ombrino\0-conf\0/etc/ombrino"s},
      {"./ombrino\0\0"s, "./ombrino\0"s},  // an empty last argument stays
      {"/opt/ombrino"s, "/opt/ombrino"},      // no final NUL (a changed title)
      {""s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::CmdlineText(c.proc), c.want) << c.want;

  http::Router r;
  std::vector<std::string> allow = {"127.0.0.1"};
  web::SetupPProf(r, &allow);
  auto got = Serve(r, MakeRequest("GET", "/debug/pprof/cmdline"));
  EXPECT_EQ(got.status, 200);
  ASSERT_FALSE(got.body.empty());
  EXPECT_NE(got.body.back(), '\0');
  EXPECT_NE(got.body.substr(0, got.body.find('\0')).find("web_test"), std::string::npos) << got.body;
}

TEST(PProf, AllowListByPeerAddress) {
  http::Router r;
  std::vector<std::string> allow = {"::1", "127.0.0.1"};
  web::SetupPProf(r, &allow);
  auto vars = expvar::Get("pprof_test_var");
  if (!vars) expvar::NewString("pprof_test_var").Set("v\"1");

  auto ok = Serve(r, MakeRequest("GET", "/debug/pprof/cmdline"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.body.empty());
  auto doc = Serve(r, MakeRequest("GET", "/debug/vars"));
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(nlohmann::json::parse(doc.body)["pprof_test_var"], "v\"1");
  EXPECT_EQ(Serve(r, MakeRequest("GET", "/debug/pprof/")).status, 200);
  EXPECT_EQ(Serve(r, MakeRequest("GET", "/debug/pprof/threads")).status, 200);

  auto other = MakeRequest("GET", "/debug/pprof/cmdline");
  other.remote_ip = "10.0.0.5";
  other.header.Add("X-Forwarded-For", "127.0.0.1");  // a claim in a header counts for nothing
  auto refused = Serve(r, other);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"msg":"10.0.0.5 无权访问"})");
  for (const char* path : {"/debug/pprof/profile?seconds=1", "/debug/pprof/heap"}) {
    auto p = MakeRequest("GET", path);
    p.remote_ip = "10.0.0.5";
    EXPECT_EQ(Serve(r, p).status, 400) << path;
  }
  // From an allowed peer the profiles answer where the build has the profilers (their
  // content is checked with platform/profiler).
  auto cpu = Serve(r, MakeRequest("GET", "/debug/pprof/profile?seconds=1"));
  EXPECT_EQ(cpu.status, profiler::CpuAvailable() ? 200 : 501);
  auto heap = Serve(r, MakeRequest("GET", "/debug/pprof/heap"));
  EXPECT_EQ(heap.status, 200);
  // (a binary that did not turn sampling on gets an empty profile with its warning lines first)
  EXPECT_EQ(heap.body.find("heap profile:") != std::string::npos, profiler::HeapAvailable()) << heap.body.substr(0, 200);

  allow.clear();  // the list is read on every request; empty admits nobody
  EXPECT_EQ(Serve(r, MakeRequest("GET", "/debug/vars")).status, 400);
}

}  // namespace
