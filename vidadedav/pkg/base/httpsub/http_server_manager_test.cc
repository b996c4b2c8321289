/*
 * Checks route registration against real routers and the cross-origin headers against a recording
 * writer. The handlers count their calls in globals, and Serve pushes a made-up request through a
 * router, so a test sees which handler a route reached.
 */
#include "vidadedav/pkg/base/httpsub/http_server_manager.h"

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "platform/http/test/test_writer.h"

namespace {
// Handlers are plain function pointers and cannot capture, hence globals; a test resets g_h before
// counting.
int g_h = 0, g_other = 0;
void H(http::ResponseWriter& w, http::Request&) {
  ++g_h;
  w.WriteHeader(200);
}
void Other(http::ResponseWriter& w, http::Request&) { ++g_other; }

int Serve(http::Router& r, const char* method, const char* target) {
  auto req = http::test::MakeRequest(method, target);
  http::test::RecordingWriter w;
  r.ServeHTTP(req, w);
  return w.Status();
}
}  // namespace

TEST(HttpServerManager, OncePerEngine) {
  http::Router a, b;
  base::HttpServerManager m;
  EXPECT_FALSE(m.AddHandler("GET", "/live/*file", H, a));
  EXPECT_FALSE(m.AddHandler("GET", "/live/*file", H, b));
  EXPECT_FALSE(m.AddHandler("GET", "/live/*file", H, a));  // same handler again: nothing changes
  EXPECT_TRUE(m.AddHandler("GET", "/live/*file", Other, a) == base::ErrHttpMultipleRegistrations);
  // One entry per engine; neither the repeat nor the refused handler added any.
  EXPECT_EQ(m.Size(), 2u);
  g_h = 0;
  Serve(a, "GET", "/live/cam1.flv");
  Serve(b, "GET", "/live/cam1.flv");
  EXPECT_EQ(g_h, 2);
  EXPECT_EQ(g_other, 0);
  // PUT is recorded but no route answers it.
  EXPECT_FALSE(m.AddHandler("PUT", "/put", H, a));
  EXPECT_EQ(m.Size(), 3u);
  g_h = 0;
  Serve(a, "PUT", "/put");
  EXPECT_EQ(g_h, 0);
}

TEST(AddCorsHeaders, ReplacesEarlierValues) {
  http::test::RecordingWriter w;
  w.Headers().Set("Access-Control-Allow-Origin", "https://x");
  base::AddCorsHeaders(w);
  // A single value shows that the earlier origin was replaced, not joined by a second one.
  EXPECT_EQ(w.Headers().Values("Access-Control-Allow-Origin").size(), 1u);
  EXPECT_EQ(w.Headers().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.Headers().Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(w.Headers().Get("Access-Control-Allow-Headers"), "Content-Type");
}
