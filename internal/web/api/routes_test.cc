// The application's handler as the servers serve it: route table, authentication, the user
// API and the middleware chain, on both database engines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/web/api/http.h"
#include "internal/web/api/middleware.h"
#include "internal/core/persistence/store/persistencedb/db.h"
#include "lib/pkg/logger/capture.h"
#include "lib/pkg/logger/logger.h"
#include "lib/pkg/web/token.h"
#include "lib/plugin/core/user/password.h"
#include "platform/expvar/expvar.h"
#include "platform/http/test/test_writer.h"
#include "tests/support/orm_fixture.h"

namespace api {
namespace {

using http::test::MakeRequest;
using http::test::RecordingWriter;

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  http::Header header;
};

class AppHandlerTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bc_ = conf::DefaultConfig();
    bc_.Server.HTTP.JwtSecret = "route-test-secret";
    bc_.Server.DefaultPassword = "owner-password";
    bc_.Server.DisabledCaptcha = false;
    bc_.Server.HTTP.RespHead = {"X-A:1", "X-B", "X-C:a:b"};
    bc_.Server.HTTP.AllowOrigins = {"http://allowed.test"};
  }

  void Build() {
    uc_.Log = slog::Logger(capture_);
    uc_.Conf = &bc_;
    uc_.DB = db();
    uc_.UserStore = std::make_shared<userdb::DB>(db());
    ASSERT_TRUE(uc_.UserStore->AutoMigrate(true));
    auto vc = vcode::NewSlideCaptcha();
    ASSERT_TRUE(vc);
    uc_.User = std::make_shared<user::Core>(uc_.UserStore, uc_.Log, nullptr, *vc,
                                            std::vector<user::Option>{user::WithDisabledCaptcha(&bc_.Server.DisabledCaptcha)});
    h_ = NewHTTPHandler(uc_);
  }

  Reply Do(std::string method, std::string target, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = MakeRequest(std::move(method), std::move(target), std::move(body));
    for (auto& [k, v] : headers) req.header.Add(k, v);
    RecordingWriter w;
    h_.router->ServeHTTP(req, w);
    Reply r{w.Status(), nlohmann::json::parse(w.body, nullptr, false), w.body, w.header};
    return r;
  }

  std::string LoginToken() {
    auto cap = Do("POST", "/captcha", R"({"username":""})");
    EXPECT_EQ(cap.status, 200) << cap.raw;
    user::Vcode v;
    EXPECT_TRUE(uc_.UserStore->GetCaptchaByID(v, cap.body["captcha_id"].get<std::int64_t>()));
    nlohmann::json in = {{"username", "admin"}, {"password", user::SHA256Hex("owner-password")},
                         {"captcha", v.answer}, {"captcha_id", v.id}, {"ip", "10.9.9.9"}};
    auto r = Do("POST", "/login", in.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["user"]["id"], user::kAdminID);
    EXPECT_EQ(r.body["is_reset_account"], true);
    return r.body["token"].get<std::string>();
  }

  conf::Bootstrap bc_;
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  Usecase uc_;
  HTTPHandler h_;
};
OMB_BOTH_ENGINES(AppHandlerTest);

// The routes no authentication guards (a method of "" means any); every other route of the
// table must answer 401 without a token, so a route added later cannot be left open.
bool Public(const std::string& method, const std::string& path) {
  static const std::pair<const char*, const char*> kPublic[] = {
      {"", "/"}, {"", "/cloud/*filepath"}, {"", "/health"}, {"", "/chat/events"}, {"", "/alarms/notify"},
      {"", "/alarm/*path"}, {"", "/captcha"}, {"", "/login"}, {"", "/logout"},
      {"POST", "/vaz/groups"}, {"POST", "/fenwo/subscription/notify"}, {"POST", "/brisal/channels/logs"},
      {"GET", "/configs/info/:id"}, {"GET", "/records/hls/index.m3u8"}, {"GET", "/gbrecords/*path"},
      {"GET", "/records/cloud/download/*path"}, {"GET", "/records/:id/service"},
      // test-only routes of the Debug build
      {"POST", "/e2e/echo"}, {"POST", "/e2e/throw"}};
  for (const auto& [m, p] : kPublic)
    if (path == p && (*m == '\0' || method == m)) return true;
  return path.starts_with("/debug/");
}

TEST_P(AppHandlerTest, EveryRouteOutsideThePublicSetAnswers401WithoutAToken) {
  Build();
  int checked = 0;
  bool logs = false;
  for (const auto& route : h_.router->Routes()) {
    if (Public(route.method, route.path)) continue;
    auto r = Do(route.method, http::test::TargetFor(route.path), "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 401) << route.method << " " << route.path;
    logs = logs || route.path == "/system/logs";
    ++checked;
  }
  EXPECT_GE(checked, 12);  // the user routes at least
  EXPECT_TRUE(logs);
}

// A gate behind the authentication: /ext is for level 1 only; /system/logs for any caller.
TEST_P(AppHandlerTest, LevelGatesBehindTheToken) {
  Build();
  auto token = [&](int level) {
    // The administrator's account, with the level under test: a token names an existing account.
    auto t = web::NewToken(user::kAdminID, 1, 0, "someone", bc_.Server.HTTP.JwtSecret, "user", level, std::chrono::minutes(5));
    EXPECT_TRUE(t);
    return "Bearer " + t.value_or("");
  };
  struct Case {
    std::string method, target;
    int level;
    bool allowed;
  } cases[] = {
      {"GET", "/ext/crontab", 1, true},   {"GET", "/ext/crontab", 2, false}, {"GET", "/ext/crontab", 3, false},
      {"POST", "/ext/crontab/reload", 3, false}, {"GET", "/system/logs", 3, true},
  };
  for (const auto& tc : cases) {
    auto r = Do(tc.method, tc.target, "", {{"Authorization", token(tc.level)}});
    SCOPED_TRACE(tc.target + " level " + std::to_string(tc.level) + " " + r.raw);
    EXPECT_NE(r.status, 401);
    EXPECT_EQ(r.body.is_object() && r.body.value("msg", "") == "权限不足", !tc.allowed);
  }
}

TEST_P(AppHandlerTest, SystemLogsReadsAndSetsTheLoggerLevel) {
  Build();
  std::string auth = "Bearer " + LoginToken();
  struct Restore {
    ~Restore() { logger::SetLevelValue(0); }
  } restore;
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string method, body, content_type;
    int status;
    std::string want;  // the JSON answer
  } cases[] = {
      {"GET", "", "", 200, R"({"level":"info"})"},
      {"PUT", R"({"level":"debug"})", "application/json", 200, R"({"level":"debug"})"},
      {"GET", "", "", 200, R"({"level":"debug"})"},
      {"PUT", R"({"level":"ERROR"})", "", 200, R"({"level":"error"})"},
      {"PUT", R"({"level":""})", "application/json", 200, R"({"level":"info"})"},
      {"PUT", "level=WARN", form, 200, R"({"level":"warn"})"},
      {"PUT", "level=dpanic", form, 200, R"({"level":"dpanic"})"},
      {"PUT", "level=", form, 400, R"({"error":"must specify logging level"})"},
      {"PUT", "other=1", form, 400, R"({"error":"must specify logging level"})"},
      {"PUT", "{}", "application/json", 400, R"({"error":"must specify logging level"})"},
      {"PUT", R"({"level":"loud"})", "application/json", 400, R"({"error":"unrecognized level: \"loud\""})"},
      {"PUT", R"({"level":"Debug"})", "application/json", 400, R"({"error":"unrecognized level: \"Debug\""})"},
      {"PUT", "level=debug", form + "; charset=utf-8", 400, ""},  // not exactly the form type: JSON
      {"DELETE", "", "", 405, R"({"error":"Only GET and PUT are supported."})"},
      {"POST", R"({"level":"debug"})", "application/json", 405, R"({"error":"Only GET and PUT are supported."})"},
      {"GET", "", "", 200, R"({"level":"dpanic"})"},  // the refused requests changed nothing
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.body + " " + tc.content_type);
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", auth}};
    if (!tc.content_type.empty()) headers.emplace_back("Content-Type", tc.content_type);
    auto r = Do(tc.method, "/system/logs", tc.body, headers);
    EXPECT_EQ(r.status, tc.status) << r.raw;
    if (!tc.want.empty()) EXPECT_EQ(r.body, nlohmann::json::parse(tc.want)) << r.raw;
    else EXPECT_TRUE(r.body["error"].get<std::string>().starts_with("malformed request body: ")) << r.raw;
  }
  EXPECT_EQ(Do("GET", "/system/logs").status, 401);
}

// The request log names the connection's peer; a forwarding header counts only when that
// peer is a configured trusted proxy.
TEST_P(AppHandlerTest, RequestLogTakesTheClientAddressFromTrustedProxiesOnly) {
  struct Case {
    std::vector<std::string> proxies;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{}, {{"X-Forwarded-For", "203.0.113.9"}}, "127.0.0.1"},
      {{}, {{"X-Real-IP", "203.0.113.9"}}, "127.0.0.1"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}, "203.0.113.9"},
      {{"127.0.0.0/8"}, {{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
      {{"10.0.0.1"}, {{"X-Forwarded-For", "203.0.113.9"}}, "127.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.proxies));
    bc_.Server.HTTP.TrustedProxies = tc.proxies;
    Build();
    capture_->lines.clear();
    EXPECT_EQ(Do("POST", "/logout", "", tc.headers).status, 200);
    std::lock_guard lk(capture_->mu);
    bool found = false;
    for (const auto& l : capture_->lines) found = found || l.find("path=/logout") != std::string::npos &&
                                                         l.find("remoteaddr=" + tc.want + " ") != std::string::npos;
    EXPECT_TRUE(found) << ::testing::PrintToString(capture_->lines);
  }
}

// A chunked body (no declared length) binds; one over the JSON bound is refused with the envelope.
TEST_P(AppHandlerTest, ChunkedBodiesBindAndOversizeOnesAreRefused) {
  bc_.Server.DisabledCaptcha = true;
  Build();
  auto req = http::test::MakeRequest("POST", "/login",
                                     R"({"username":"admin","password":")" + user::SHA256Hex("owner-password") + R"("})");
  req.content_length = -1;
  RecordingWriter w;
  h_.router->ServeHTTP(req, w);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("\"token\""), std::string::npos);

  // The binder and the routes that decode for themselves share the bound.
  std::string big = R"({"username":"admin","password":")" + std::string(2 << 20, 'a') + R"("})";
  for (const char* path : {"/login", "/captcha"}) {
    auto r = Do("POST", path, big);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body["reason"], "ErrBadRequest") << path;
    EXPECT_EQ(r.body["details"][0], "http: request body too large") << path;
  }
}

TEST_P(AppHandlerTest, LoginTokenOpensTheUserRoutesAndRefreshes) {
  Build();
  std::string token = LoginToken();
  auto list = Do("GET", "/users", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 0);
  auto refreshed = Do("POST", "/refresh-token", "", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.raw;
  EXPECT_EQ(refreshed.body["user"]["id"], 0);
  std::string second = refreshed.body["token"];
  EXPECT_EQ(Do("GET", "/users/apps", "", {{"Authorization", "Bearer " + second}}).status, 200);
  // A tampered signature is refused.
  std::string bad = token;
  // The signature's first character: all six of its bits count (the last one's low bits do not).
  char& sig = bad[bad.rfind('.') + 1];
  sig = sig == 'A' ? 'B' : 'A';
  EXPECT_EQ(Do("GET", "/users", "", {{"Authorization", "Bearer " + bad}}).status, 401);
  EXPECT_EQ(Do("POST", "/logout").body, nlohmann::json({{"url", "/cloud"}}));

  // An application credential made over the API authenticates with Basic from loopback.
  auto app = Do("POST", "/users/apps", R"({"app_id":"app_http","ips":["127.0.0.1"]})", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(app.status, 200) << app.raw;
  std::string secret = app.body["secret"];
  EXPECT_EQ(secret.size(), 24u);
  std::string basic = "Basic " + jsonx::Base64Encode("app_http:" + secret, false, true);
  EXPECT_EQ(Do("GET", "/users/apps", "", {{"Authorization", basic}}).status, 200);
  auto short_id = Do("POST", "/users/apps", R"({"app_id":"abcd"})", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(short_id.body["msg"], "AppID 长度不能小于 5 ");
  EXPECT_EQ(Do("DELETE", "/users/apps/223", "", {{"Authorization", "Bearer " + token}}).body["msg"], "此账号不允许操作");
  auto pw = Do("PUT", "/users/admin/reset-password", R"({"password":"","new_password":"1234567"})",
               {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(pw.body["details"].size(), 2u) << pw.raw;
  EXPECT_EQ(Do("PUT", "/users/abc/reset-account", "{}", {{"Authorization", "Bearer " + token}}).body["msg"], "请输入正确的用户ID");
  EXPECT_EQ(Do("PUT", "/users/1/reset-account", "{}", {{"Authorization", "Bearer " + token}}).body["msg"], "没有操作资源的权限");
  // No reply carries a password or its hash.
  auto created = Do("POST", "/users", R"({"username":"person_http","password":"x","enabled":true})",
                    {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_FALSE(created.body.contains("password"));
  EXPECT_EQ(created.raw.find("$2b$"), std::string::npos);
}

TEST_P(AppHandlerTest, ChainRecoversLogsWithTraceIDAndAnswersHeadersCorsAndETag) {
  Build();
  h_.router->GET("/boom", [](http::Context&) { throw std::runtime_error("handler failure"); });
  int n = 0;
  h_.router->GET("/etag", EtagHandler(), [&n](http::Context& c) { c.JSON(200, {{"n", n}}); });
  auto in_progress = [] { return expvar::Get("request")->Text(); };
  std::string before = in_progress();
  auto boom = Do("GET", "/boom");
  EXPECT_EQ(in_progress(), before);  // the failed request is no longer counted as running
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body["reason"], "ErrServer");
  EXPECT_EQ(boom.body["trace_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(Do("POST", "/logout").status, 200);  // still serving

  bool bad = false, ok = false;
  {
    std::lock_guard lk(capture_->mu);
    for (const auto& l : capture_->lines) {
      bad = bad || (l.starts_with("Bad ") && l.find("path=/boom") != std::string::npos && l.find("trace_id=") != std::string::npos);
      ok = ok || (l.starts_with("OK ") && l.find("path=/logout") != std::string::npos);
    }
  }
  EXPECT_TRUE(bad && ok) << ::testing::PrintToString(capture_->lines);

  auto any = Do("POST", "/logout");
  EXPECT_EQ(any.header.Get("X-A"), "1");
  EXPECT_TRUE(any.header.Has("X-B"));
  EXPECT_FALSE(any.header.Has("X-C"));

  EXPECT_EQ(Do("POST", "/logout", "", {{"Origin", "http://other.test"}}).status, 403);
  auto pre = Do("OPTIONS", "/logout", "", {{"Origin", "http://allowed.test"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header.Get("Access-Control-Max-Age"), "43200");
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Credentials"), "true");
  bc_.Server.HTTP.AllowOrigins = {"*"};  // read on every request
  auto star = Do("POST", "/logout", "", {{"Origin", "http://other.test"}});
  EXPECT_EQ(star.status, 200);
  EXPECT_EQ(star.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(star.header.Has("Access-Control-Allow-Credentials"));

  auto first = Do("GET", "/etag");
  std::string tag(first.header.Get("ETag"));
  EXPECT_EQ(tag.size(), 42u);
  auto again = Do("GET", "/etag", "", {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.raw, "");
  n = 1;
  EXPECT_EQ(Do("GET", "/etag", "", {{"If-None-Match", tag}}).status, 200);
}

// In debug mode the request log keeps bodies, but never those of the routes that carry
// passwords, tokens or secrets, with or without the public prefix in front of them.
TEST_P(AppHandlerTest, RequestLogKeepsSecretBodiesOutUnderThePublicPrefix) {
  bc_.Debug = true;
  bc_.Server.DisabledCaptcha = true;
  for (std::string prefix : {"", "/px"}) {
    SCOPED_TRACE(prefix);
    bc_.Server.PublicPrefix = prefix;
    capture_->lines.clear();
    Build();
    h_.routes->POST("/note", [](http::Context& c) { c.String(200, "noted"); });
    const std::string pw = user::SHA256Hex("owner-password");
    auto login = Do("POST", prefix + "/login", R"({"username":"admin","password":")" + pw + R"("})");
    ASSERT_EQ(login.status, 200) << login.raw;
    std::string token = login.body["token"];
    auto app = Do("POST", prefix + "/users/apps", R"({"app_id":"app_logged)" + std::to_string(prefix.size()) + R"("})", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(app.status, 200) << app.raw;
    std::string secret = app.body["secret"];
    Do("POST", prefix + "/captcha", R"({"username":"admin"})");
    EXPECT_EQ(Do("POST", prefix + "/note", "plain words").status, 200);

    std::lock_guard lk(capture_->mu);
    bool note_body = false;
    for (const auto& l : capture_->lines) {
      EXPECT_EQ(l.find(pw), std::string::npos) << l;
      EXPECT_EQ(l.find(token.substr(token.rfind('.'))), std::string::npos) << l;
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
      note_body = note_body || (l.find("path=" + prefix + "/note") != std::string::npos &&
                                l.find("request_body=plain words") != std::string::npos);
    }
    EXPECT_TRUE(note_body) << ::testing::PrintToString(capture_->lines);
  }
}

// The persisted settings are written before any route serves; a failure of a start-up step
// stops start-up instead of serving without them.
TEST_P(AppHandlerTest, PersistedSettingsAtStartAndAFailureStopsIt) {
  auto store = std::make_shared<persistencedb::DB>(db());
  uc_.Persistence = std::make_shared<persistence::Core>(store);
  EXPECT_THROW(Build(), std::runtime_error);  // no table yet
  ASSERT_TRUE(store->AutoMerge(true));
  ASSERT_NO_THROW(Build());
  for (const char* id : {"plugin", "system"}) {
    persistence::Config row;
    EXPECT_TRUE(store->Get(id, row)) << id;
  }
}

TEST(Cors, NotInstalledWithoutOrigins) {
  // Checked through the handler: with no origins at start-up no request gets CORS headers.
  conf::Bootstrap bc = conf::DefaultConfig();
  bc.Server.HTTP.Pprof.Enabled = false;
  Usecase uc;
  uc.Conf = &bc;
  auto h = NewHTTPHandler(uc);
  h.router->GET("/x", [](http::Context& c) { c.String(200, "x"); });
  bc.Server.HTTP.AllowOrigins = {"*"};
  auto req = MakeRequest("GET", "/x");
  req.header.Add("Origin", "http://other.test");
  RecordingWriter w;
  h.router->ServeHTTP(req, w);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_FALSE(w.header.Has("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace api
