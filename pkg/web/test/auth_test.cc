#include "pkg/web/auth.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "lib/pkg/web/jsonx.h"
#include "lib/plugin/core/user/core.h"
#include "lib/plugin/core/user/password.h"
#include "lib/plugin/core/user/store/userdb/db.h"
#include "platform/http/router.h"
#include "platform/http/test/server_fixture.h"
#include "platform/http/test/test_writer.h"
#include "tests/support/orm_fixture.h"

namespace pkgweb {
namespace {

using http::test::MakeRequest;
using http::test::RecordingWriter;
constexpr const char* kSecret = "test-secret";

std::string B64(std::string_view s) { return jsonx::Base64Encode(s, false, true); }
std::string B64Url(std::string_view s) { return jsonx::Base64Encode(s, true, false); }

// A token signed with the secret over the given claims text.
std::string Signed(const std::string& header, const std::string& claims, std::string_view secret = kSecret) {
  std::string signing = B64Url(header) + "." + B64Url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  return signing + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

std::string Token(std::int64_t uid, std::chrono::nanoseconds life = std::chrono::hours(1), std::string secret = kSecret) {
  return *web::NewToken(uid, 111, 0, "alice", secret, "admin", 2, life);
}

struct Result {
  int status;
  nlohmann::json body;
  std::string redirect;
};

class AuthTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<userdb::DB>(db());
    ASSERT_TRUE(store_->AutoMigrate(true));
    core_ = std::make_unique<user::Core>(store_, slog::Logger(), nullptr, nullptr);
    ASSERT_FALSE(core_->Init("admin", "admin", "pw"));
  }

  void Build(std::string third_url = {}, ThirdAuthDo third = {}, std::string redirect = {}) {
    router_ = std::make_unique<http::Router>();
    AuthOptions o;
    o.secret = kSecret;
    o.basic = NewBasicLookup(*core_);
    o.session = session_;
    o.third_auth_url = std::move(third_url);
    o.third_do = std::move(third);
    o.failed_redirect = std::move(redirect);
    auto echo = [](http::Context& c) {
      c.JSON(200, {{"uid", web::GetUID(c)}, {"level", web::IntValue(c, "level")}, {"username", web::GetUsername(c)}});
    };
    router_->GET("/users", AuthMiddleware(o), echo);
    router_->GET("/x/channels/:id/play", AuthMiddleware(o), echo);
    router_->GET("/x/channels/:id/playback", AuthMiddleware(o), echo);
  }

  Result Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}, std::string ip = "127.0.0.1") {
    auto req = MakeRequest("GET", std::move(target));
    req.remote_ip = ip;
    for (auto& [k, v] : headers) req.header.Add(k, v);
    RecordingWriter w;
    router_->ServeHTTP(req, w);
    return {w.Status(), nlohmann::json::parse(w.body, nullptr, false), std::string(w.header.Get("X-Redirect"))};
  }

  std::shared_ptr<userdb::DB> store_;
  std::unique_ptr<user::Core> core_;
  std::unique_ptr<http::Router> router_;
  SessionCheck session_;
};
OMB_BOTH_ENGINES(AuthTest);

TEST_P(AuthTest, BearerTokensHeaderAndQuery) {
  Build();
  std::string good = Token(7);
  // alg none, with and without a signature; a tampered payload; another secret; expired.
  std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  std::string none = B64Url(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".";
  std::string tampered = good.substr(0, good.find('.') + 1) +
                         B64Url(R"({"UID":1,"Username":"x","GroupID":111,"Role":"admin","Level":1,"exp":99999999999})") +
                         good.substr(good.rfind('.'));
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"header", "/users", {{"Authorization", "Bearer " + good}}, 200},
      {"lower-case scheme", "/users", {{"Authorization", "bearer " + good}}, 200},
      {"upper-case scheme", "/users", {{"Authorization", "BEARER " + good}}, 200},
      {"two blanks", "/users", {{"Authorization", "Bearer  " + good}}, 401},
      {"query with prefix", "/users?token=Bearer%20" + good, {}, 200},
      {"bare query token", "/users?token=" + good, {}, 401},
      {"digest header hides the query", "/users?token=Bearer%20" + good, {{"Authorization", "Digest x"}}, 401},
      {"no credentials", "/users", {}, 401},
      {"alg none", "/users", {{"Authorization", "Bearer " + none}}, 401},
      {"alg none signed", "/users", {{"Authorization", "Bearer " + none + "x"}}, 401},
      {"tampered", "/users", {{"Authorization", "Bearer " + tampered}}, 401},
      {"other secret", "/users", {{"Authorization", "Bearer " + Token(7, std::chrono::hours(1), "other")}}, 401},
      {"expired", "/users", {{"Authorization", "Bearer " + Signed(R"({"alg":"HS256"})", R"({"UID":7,"exp":1000})")}}, 401},
      {"not yet valid", "/users", {{"Authorization", "Bearer " + Signed(R"({"alg":"HS256"})", R"({"UID":7,"nbf":99999999999})")}}, 401},
      {"HS512 named", "/users", {{"Authorization", "Bearer " + Signed(R"({"alg":"HS512"})", R"({"UID":7})")}}, 401},
      {"hand-made HS256", "/users", {{"Authorization", "Bearer " + Signed(R"({"alg":"HS256"})", R"({"UID":7})")}}, 200},
      {"uid 0 off the play route", "/users", {{"Authorization", "Bearer " + Token(0)}}, 401},
      {"uid 0 on a play route", "/x/channels/5/play", {{"Authorization", "Bearer " + Token(0)}}, 200},
      {"uid 0 on playback", "/x/channels/5/playback", {{"Authorization", "Bearer " + Token(0)}}, 200},
      {"broken basic", "/users", {{"Authorization", "Basic !!!"}}, 401},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r.body["reason"], "ErrUnauthorizedToken") << c.name;
      EXPECT_EQ(r.body["msg"], "身份验证失败") << c.name;
      EXPECT_TRUE(r.body.contains("trace_id")) << c.name;
      EXPECT_EQ(r.redirect, "") << c.name;
    }
  }
  EXPECT_EQ(Get("/users", {{"Authorization", "Bearer " + good}}).body["uid"], 7);
}

TEST_P(AuthTest, BasicCredentialsOfApplicationsAndLevels) {
  Build();
  auto secret = core_->CreateApp("app_basic", {"10.0.0.5"});
  ASSERT_TRUE(secret);
  user::CreateUserInput in;
  in.Username = "person_l3";
  in.Password = user::SHA256Hex("pw3");
  in.GroupID = user::kRootGroupID;
  in.Enabled = true;
  ASSERT_TRUE(core_->CreateUser(in, user::kAdminID));
  std::string wrong = *secret;
  wrong[0] = wrong[0] == 'x' ? 'y' : 'x';
  auto basic = [](std::string u, std::string p) { return std::pair<std::string, std::string>{"Authorization", "Basic " + B64(u + ":" + p)}; };
  struct Case {
    const char* name;
    std::pair<std::string, std::string> header;
    std::string ip;
    int status;
  } cases[] = {
      {"right secret from the listed address", basic("app_basic", *secret), "10.0.0.5", 200},
      {"right secret from elsewhere", basic("app_basic", *secret), "10.0.0.6", 401},
      {"wrong secret from the listed address", basic("app_basic", wrong), "10.0.0.5", 401},
      {"unknown account", basic("nobody_at_all", *secret), "10.0.0.5", 401},
      {"level 3 account", basic("person_l3", user::SHA256Hex("pw3")), "127.0.0.1", 401},
      {"admin's level-1 account", basic("admin", user::SHA256Hex("pw")), "10.9.9.9", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(Get("/users", {c.header}, c.ip).status, c.status) << c.name;
  // Basic credentials decide alone: a good token in the query does not rescue a bad secret.
  EXPECT_EQ(Get("/users?token=Bearer%20" + Token(7), {basic("app_basic", "wrong")}, "10.0.0.5").status, 401);
  auto ok = Get("/users", {basic("app_basic", *secret)}, "10.0.0.5");
  EXPECT_EQ(ok.body["level"], 1);
  EXPECT_EQ(ok.body["username"], "app_basic");
}

// A verified token stands only while the session check says so; play tokens name no account.
TEST_P(AuthTest, SessionCheckDecidesForVerifiedTokens) {
  std::vector<std::int64_t> asked;
  session_ = [&](const web::Claims& c) {
    asked.push_back(c.UID);
    return c.UID != 8;
  };
  Build();
  EXPECT_EQ(Get("/users", {{"Authorization", "Bearer " + Token(7)}}).status, 200);
  EXPECT_EQ(Get("/users", {{"Authorization", "Bearer " + Token(8)}}).status, 401);
  EXPECT_EQ(Get("/x/channels/1/play", {{"Authorization", "Bearer " + Token(0)}}).status, 200);
  EXPECT_EQ(Get("/users", {{"Authorization", "Bearer " + Token(8, std::chrono::hours(1), "other")}}).status, 401);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{7, 8})) << "asked only for verified tokens of accounts";
}

TEST_P(AuthTest, ExternalServiceAndRedirect) {
  struct Reply {
    bool sent;
    int status;
    std::string body;
    int want;
  } replies[] = {{true, 200, R"({"code":200,"msg":"ok"})", 200},
                 {true, 200, R"({"code":201})", 401},
                 {true, 200, "not json", 401},
                 {true, 403, R"({"code":200})", 401},
                 {false, 0, "", 401}};
  for (const auto& r : replies) {
    std::vector<std::pair<std::string, std::string>> seen;
    Build("http://auth.invalid/check", [&](const std::string&, const std::vector<std::pair<std::string, std::string>>& h) {
      seen = h;
      return ThirdAuthReply{r.sent, r.status, r.body};
    }, "/cloud/login");
    auto got = Get("/users", {{"X-Forwarded-For", "1.2.3.4"}, {"Cookie", "sid=1"}});
    EXPECT_EQ(got.status, r.want) << r.body;
    if (r.want == 200) {
      EXPECT_EQ(got.body["uid"], user::kAPIAdminID);
      EXPECT_EQ(got.redirect, "");
    } else {
      EXPECT_EQ(got.redirect, "/cloud/login");
    }
    bool cookie = false, xff = false;
    for (const auto& [k, v] : seen) {
      cookie = cookie || (k == "Cookie" && v == "sid=1");
      xff = xff || (k == "X-Forwarded-For" && v == "1.2.3.4, 127.0.0.1");
    }
    EXPECT_TRUE(cookie && xff);
  }
}

// The forwarded request as a real HTTP/1.1 server receives it: one Host (the service's own),
// the caller's other headers, none of the caller's connection and framing fields.
TEST_P(AuthTest, ExternalServiceOverHttpGetsOneHostAndTheCallersHeaders) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> hosts;
    std::string cookie, xff, upgrade, length;
    int calls = 0;
  } seen;
  http::Router service;
  service.POST("/check", [&seen](http::Context& c) {
    std::lock_guard lock(seen.mu);
    ++seen.calls;
    seen.hosts.clear();
    for (auto h : c.Req().header.Values("Host")) seen.hosts.emplace_back(h);
    seen.cookie = c.GetHeader("Cookie");
    seen.xff = c.GetHeader("X-Forwarded-For");
    seen.upgrade = c.GetHeader("Upgrade");
    seen.length = c.GetHeader("Content-Length");
    c.JSONText(200, R"({"code":200,"msg":"ok"})");
  });
  http::testing::TestServer srv(service);
  std::string host = "127.0.0.1:" + std::to_string(srv.server().Port());
  Build("http://" + host + "/check");
  auto got = Get("/users", {{"Host", "app.test:8080"},
                            {"Cookie", "sid=1"},
                            {"X-Forwarded-For", "1.2.3.4"},
                            {"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Content-Length", "7"}});
  EXPECT_EQ(got.status, 200) << got.body.dump();
  EXPECT_EQ(got.body["username"], "api_admin");
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.hosts, std::vector<std::string>{host});
  EXPECT_EQ(seen.cookie, "sid=1");
  EXPECT_EQ(seen.xff, "1.2.3.4, 127.0.0.1");
  EXPECT_EQ(seen.upgrade, "");
  EXPECT_EQ(seen.length, "0");
}

}  // namespace
}  // namespace pkgweb
