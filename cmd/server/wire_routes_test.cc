// The route table of the handler that the program serves, as the wiring builds it: every
// route is walked, and only the known public ones answer without a token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "cmd/server/wire.h"
#include "platform/http/test/test_writer.h"
#include "tests/support/process_dir.h"

namespace app {
namespace {

// Once per process: the wiring registers the cron functions, and a name may be taken once.
TEST(WiredRoutes, OnlyThePublicRoutesAnswerWithoutAToken) {
  static testsupport::ProcessDir dir("wired_routes");
  ::setenv("OMBRINO_DISCOVERY", "false", 1);  // nothing multicast from a test
  const std::string prefix = "/px";  // the routes under the public prefix, as the server has them
  conf::Bootstrap bc = conf::DefaultConfig();
  bc.ConfigDir = dir.path.string();
  std::filesystem::create_directories(bc.ConfigDir);
  bc.Data.Database.Dsn = "data.db";
  bc.Server.PublicPrefix = prefix;
  bc.Server.HTTP.JwtSecret = "wired-routes-secret";
  bc.Server.HTTP.LanIP = bc.Server.HTTP.WanIP = bc.Sip.Host = "127.0.0.1";
  bc.Sip.Port = bc.Sip.CascadePort = "0";
  auto wired = wireApp(bc, bc.Server, slog::Logger(), nullptr);
  ASSERT_TRUE(wired) << wired.error();

  // Public: the browser interface and the redirect to it; the sign-in routes; the stream
  // server's notifications, which their sender check guards instead of a token; the
  // test-build routes; the profiling routes, which their address list guards.
  const std::set<std::string> kPublic = {"GET /", "GET /cloud/*filepath", "HEAD /cloud/*filepath",
                                         "POST /captcha", "POST /login", "POST /logout", "POST /vaz/groups",
                                         "POST /fenwo/subscription/notify", "POST /brisal/channels/logs",
                                         // Device alarms (their sender check) and the alarm key frames.
                                         "POST /alarms/notify", "GET /alarm/*path",
                                         // Health, the help desk's event stream, the public settings
                                         // rows (no secrets), the record playlists and downloads (their
                                         // own play token) and the proxy placeholder.
                                         "GET /health", "GET /chat/events", "OPTIONS /chat/events",
                                         // the preflights of the record playlist and download
                                         "OPTIONS /records/hls/index.m3u8", "OPTIONS /records/cloud/download/*path",
                                         "GET /configs/info/:id", "GET /records/hls/index.m3u8",
                                         "GET /records/cloud/download/*path", "GET /records/:id/service"};
  std::set<std::string> open, seen_groups;
  int walked = 0;
  for (const auto& route : wired->handler.router->Routes()) {
    std::string path = route.path;
    if (path.starts_with("/debug/")) continue;
    ASSERT_TRUE(path.starts_with(prefix)) << path;
    path = path.substr(prefix.size());
    if (path.starts_with("/e2e/")) continue;
    auto req = http::test::MakeRequest(route.method, http::test::TargetFor(route.path), "{}");
    req.header.Set("Content-Type", "application/json");
    http::test::RecordingWriter w;
    wired->handler.router->ServeHTTP(req, w);
    ++walked;
    auto second = path.find('/', 1);
    seen_groups.insert(path.substr(0, second));
    if (w.Status() != 401) open.insert(route.method + " " + path);
  }
  EXPECT_EQ(open, kPublic);
  // The walk reaches every group the program serves, the late ones included.
  for (const char* g : {"/ext", "/users", "/logs", "/system", "/refresh-token", "/groups", "/devices", "/channels",
                        "/gbrecords", "/services", "/records", "/configs", "/app", "/cascades", "/alarms", "/alarm",
                        "/dicts"})
    EXPECT_TRUE(seen_groups.count(g)) << g << " not in the route table";
  EXPECT_GT(walked, 20);
  if (wired->cleanup) wired->cleanup();
}

}  // namespace
}  // namespace app
