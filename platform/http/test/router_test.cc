/*
 * Drives the router in process: each test registers routes, passes hand-built requests to
 * ServeHTTP and checks the status, header fields and body kept by a recording writer, with no
 * socket involved. The matching tests fix which pattern wins when several fit, which ones give a
 * 404 or a redirect, and which registrations throw std::logic_error. Others follow one request
 * through its chain of middleware and handlers, where Next, an abort and stored values connect the
 * steps. The last one checks which address counts as the client's when a request carries
 * forwarding headers.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http/test/test_writer.h"

namespace http {
namespace {

using test::MakeRequest;
using test::RecordingWriter;

// Returns the writer as soon as ServeHTTP does, so a handler must have given its whole answer by
// then. The request is taken by value, which lets a caller move one in.
RecordingWriter Serve(Router& r, Request req) {
  RecordingWriter w;
  r.ServeHTTP(req, w);
  return w;
}

TEST(Router, ParamsAndCatchAll) {
  Router r;
  // FullPath is expected to give the registered pattern, not the requested path: /users/42 answers
  // "user 42 /users/:id".
  r.GET("/users/:id", [](Context& c) { c.String(200, "user " + std::string(c.Param("id")) + " " + std::string(c.FullPath())); });
  // The catch-all value keeps its leading slash, so /users/7/files/a/b.txt gives "/a/b.txt", and a
  // bare trailing slash still matches with "/".
  r.GET("/users/:id/files/*path", [](Context& c) { c.String(200, std::string(c.Param("id")) + "|" + std::string(c.Param("path"))); });
  // Registered after /users/:id on purpose of the check: the static route has to win whatever the
  // order of registration.
  r.GET("/users/me", [](Context& c) { c.String(200, "me"); });
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/users/42", 200, "user 42 /users/:id"},
      {"/users/me", 200, "me"},  // static wins over the parameter
      {"/users/a%20b", 200, "user a b /users/:id"},
      {"/users/7/files/a/b.txt", 200, "7|/a/b.txt"},
      {"/users/7/files/", 200, "7|/"},
      {"/users", 404, "404 page not found"},
      {"/nothing", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    auto w = Serve(r, MakeRequest("GET", tc.target));
    EXPECT_EQ(w.status, tc.status) << tc.target;
    EXPECT_EQ(w.body, tc.body) << tc.target;
  }
  // Wrong method: no route.
  EXPECT_EQ(Serve(r, MakeRequest("POST", "/users/1")).status, 404);
}

TEST(Router, GroupsRunMiddlewareInOrderAndAbortStops) {
  Router r;
  std::string trace;
  // What follows Next runs once the rest of the chain has returned, so the two marks enclose
  // everything the inner handlers add to the trace.
  r.Use([&](Context& c) {
    trace += "g<";
    c.Next();
    trace += ">g";
  });
  // This middleware returns without calling Next and the chain still goes on: an ordinary request
  // leaves "g<axh>g".
  auto api = r.Group("/api", [&](Context& c) { trace += "a"; });
  auto admin = api.Group("/admin", [&](Context& c) {
    trace += "x";
    // The abort keeps the "h" handler from running but does not cut off middleware already
    // entered. The global one still resumes after Next, hence "g<ax>g".
    if (c.Query("deny") == "1") c.AbortWithStatusJSON(403, nlohmann::json{{"msg", "no"}});
  });
  admin.GET("/items", [&](Context& c) {
    trace += "h";
    c.String(200, "ok");
  });
  auto w = Serve(r, MakeRequest("GET", "/api/admin/items"));
  EXPECT_EQ(w.body, "ok");
  EXPECT_EQ(trace, "g<axh>g");

  trace.clear();
  w = Serve(r, MakeRequest("GET", "/api/admin/items?deny=1"));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, R"({"msg":"no"})");
  EXPECT_EQ(trace, "g<ax>g");

  // Global middleware also runs for requests without a route.
  trace.clear();
  // The path lies under /api, yet no "a" is expected in the trace: group middleware runs with the
  // group's routes, not for every path with its prefix.
  w = Serve(r, MakeRequest("GET", "/api/none"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(trace, "g<>g");
}

TEST(Router, TrailingSlashRedirectAndConflicts) {
  Router r;
  r.GET("/debug/pprof/", [](Context& c) { c.String(200, "index"); });
  r.POST("/items", [](Context& c) { c.String(200, "post"); });
  // The route exists only with the slash, so the router redirects to it and has to carry the query
  // string over.
  auto w = Serve(r, MakeRequest("GET", "/debug/pprof?x=1"));
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.header.Get("Location"), "/debug/pprof/?x=1");
  // The opposite case, a slash too many. A POST gets 307 instead of 301, because 307 obliges the
  // client to repeat the same method and body.
  w = Serve(r, MakeRequest("POST", "/items/"));
  EXPECT_EQ(w.status, 307);
  EXPECT_EQ(w.header.Get("Location"), "/items");

  EXPECT_THROW(r.GET("/debug/pprof/", [](Context&) {}), std::logic_error);
  r.GET("/a/:id", [](Context&) {});
  // The two patterns name the parameter in the same position differently, which is a conflict even
  // though the second pattern is longer.
  EXPECT_THROW(r.GET("/a/:name/b", [](Context&) {}), std::logic_error);
  // A catch-all takes the whole rest of the path, so nothing may follow it in a pattern.
  EXPECT_THROW(r.GET("/f/*p/x", [](Context&) {}), std::logic_error);
}

TEST(Router, ValuesQueryAndJSON) {
  Router r;
  // Two handlers on one route: the first stores a value and returns, the second reads it from the
  // same context. The explicit std::int64_t matters, as the lookup as int below must find nothing.
  r.GET("/v", [](Context& c) { c.Set("uid", std::int64_t{7}); }, [](Context& c) {
    // Guards the dereference on the next line. A failure returns from this lambda only, and the
    // test goes on to the checks on the recorded answer.
    ASSERT_NE(c.GetAs<std::int64_t>("uid"), nullptr);
    EXPECT_EQ(*c.GetAs<std::int64_t>("uid"), 7);
    EXPECT_EQ(c.GetAs<int>("uid"), nullptr);  // stored type decides
    EXPECT_FALSE(c.Value("none").has_value());
    // The target holds a=1+2, and a plus sign in a query stands for a space.
    EXPECT_EQ(c.Query("a"), "1 2");
    EXPECT_EQ(c.QueryArray("b"), (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE(c.GetQuery("c").has_value());
    EXPECT_EQ(c.DefaultQuery("c", "d"), "d");
    c.Header("X-Test", "1");
    c.JSON(201, nlohmann::json{{"b", "<&>"}, {"a", nullptr}, {"n", 1.5}});
  });
  auto w = Serve(r, MakeRequest("GET", "/v?a=1+2&b=x&b=y"));
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.header.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Test"), "1");
  // Keys sorted, HTML characters escaped as Go does.
  EXPECT_EQ(w.body, R"({"a":null,"b":"\u003c\u0026\u003e","n":1.5})");
}

TEST(Router, NoRouteHandlers) {
  Router r;
  r.NoRoute([](Context& c) { c.JSON(404, nlohmann::json{{"msg", "none"}}); });
  auto w = Serve(r, MakeRequest("GET", "/x"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, R"({"msg":"none"})");
}

// A parameter may start inside a segment: the static text before the colon, then the
// parameter takes the non-empty rest; a whole static segment still wins.
TEST(Router, ParamInsideASegment) {
  Router r;
  // Answers with the matched pattern and then each captured parameter, so one body shows both
  // which route was chosen and what it captured.
  auto echo = [](Context& c) {
    std::string out(c.FullPath());
    for (const auto& p : c.Params()) out += " " + p.key + "=" + p.value;
    c.String(200, out);
  };
  r.POST("/devices/:id/logs:toggle", echo);
  r.POST("/devices/:id/screen:turn", echo);
  r.PUT("/devices/:id/screen", echo);
  // Overlaps with screen:turn, which could also take "screens:turn" with the value "s:turn". The
  // longer static text has to win, giving turn=:turn.
  r.POST("/devices/:id/screens:turn", echo);
  r.POST("/devices/logs", echo);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/devices/d1/logs:toggle", 200, "/devices/:id/logs:toggle id=d1 toggle=:toggle"},
      {"POST", "/devices/d1/logsXYZ", 200, "/devices/:id/logs:toggle id=d1 toggle=XYZ"},
      {"POST", "/devices/d1/screen:turn", 200, "/devices/:id/screen:turn id=d1 turn=:turn"},
      {"POST", "/devices/d1/screens:turn", 200, "/devices/:id/screens:turn id=d1 turn=:turn"},
      {"PUT", "/devices/d1/screen", 200, "/devices/:id/screen id=d1"},
      {"POST", "/devices/logs", 200, "/devices/logs"},  // static before the parameter
      {"POST", "/devices/d1/logs", 404, "404 page not found"},  // the rest must not be empty
      {"POST", "/devices/d1/log:toggle", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    auto w = Serve(r, MakeRequest(tc.method, tc.target));
    EXPECT_EQ(w.status, tc.status) << tc.target;
    EXPECT_EQ(w.body, tc.body) << tc.target;
  }
  // Same static text "logs" in the same place but another parameter name, so it conflicts with
  // logs:toggle.
  EXPECT_THROW(r.POST("/devices/:id/logs:other", echo), std::logic_error);
  // A colon with no name after it is refused.
  EXPECT_THROW(r.POST("/devices/:id/bad:", echo), std::logic_error);
}

TEST(Router, ClientIPTrustsForwardingHeadersOnlyFromConfiguredProxies) {
  struct Case {
    std::vector<std::string> proxies;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{}, "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1"},  // none by default
      {{}, "127.0.0.1", {{"X-Real-IP", "1.2.3.4"}}, "127.0.0.1"},
      {{"127.0.0.1"}, "127.0.0.1", {{"X-Forwarded-For", " 1.2.3.4 , 10.0.0.1"}}, "1.2.3.4"},  // leftmost
      {{"127.0.0.1"}, "127.0.0.1", {{"X-Real-IP", "5.6.7.8"}}, "5.6.7.8"},
      {{"127.0.0.1"}, "127.0.0.1", {{"X-Forwarded-For", "2001:db8::1"}, {"X-Real-IP", "5.6.7.8"}}, "2001:db8::1"},
      {{"127.0.0.1"}, "127.0.0.1", {{"X-Forwarded-For", "not-an-ip"}}, "127.0.0.1"},
      {{"127.0.0.1"}, "127.0.0.2", {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.2"},  // another peer
      {{"10.0.0.0/8"}, "10.20.30.40", {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {{"10.0.0.0/8"}, "11.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, "11.0.0.1"},
      {{"192.168.1.0/25"}, "192.168.1.200", {{"X-Forwarded-For", "1.2.3.4"}}, "192.168.1.200"},
      {{"::1"}, "::1", {{"X-Forwarded-For", "[2001:db8::2]"}}, "2001:db8::2"},
      {{"::1"}, "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1"},  // families apart
      {{"garbage", "1.2.3.4/40"}, "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1"},
  };
  for (const auto& tc : cases) {
    Router r;
    std::vector<std::string> bad;
    // Entries that cannot be parsed are reported through bad instead of failing the call, so a
    // list of nothing but such entries leaves no peer trusted.
    r.SetTrustedProxies(TrustedProxies::Parse(tc.proxies, &bad));
    r.GET("/ip", [](Context& c) { c.String(200, c.ClientIP()); });
    auto req = MakeRequest("GET", "/ip");
    req.remote_ip = tc.peer;
    for (const auto& [k, v] : tc.headers) req.header.Add(k, v);
    EXPECT_EQ(Serve(r, std::move(req)).body, tc.want) << tc.peer << " " << ::testing::PrintToString(tc.proxies);
  }
  std::vector<std::string> bad;
  // An IPv4 prefix has at most 32 bits, so /33 is reported, while ::/0 is a valid IPv6 range. The
  // bad entries come back as written and in input order.
  TrustedProxies::Parse({"10.0.0.1", "x", "10.0.0.0/33", "::/0"}, &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"x", "10.0.0.0/33"}));
}

}  // namespace
}  // namespace http
