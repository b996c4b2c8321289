// The application's handler as the servers serve it: route table, authentication, the user
// API and the middleware chain, on both database engines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/web/api/http.h"
#include "internal/web/api/middleware.h"
#include "lib/pkg/logger/capture.h"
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

// Paths no token guards; every other route of the table must answer 401 without one.
bool Public(const std::string& path) {
  static const char* kPublic[] = {"/captcha", "/login", "/logout", "/e2e/echo", "/e2e/throw"};
  for (const char* p : kPublic)
    if (path == p) return true;
  return path.starts_with("/debug/");
}

TEST_P(AppHandlerTest, EveryRouteOutsideThePublicSetAnswers401WithoutAToken) {
  Build();
  int checked = 0;
  for (const auto& route : h_.router->Routes()) {
    if (Public(route.path)) continue;
    auto r = Do(route.method, http::test::TargetFor(route.path), "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 401) << route.method << " " << route.path;
    ++checked;
  }
  EXPECT_GE(checked, 12);  // the user routes at least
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
