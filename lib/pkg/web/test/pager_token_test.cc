#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/hmac.h>

#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/pager.h"
#include "lib/pkg/web/token.h"
#include "platform/http/test/test_writer.h"

namespace {

TEST(Pager, LimitAndOffset) {
  struct Case {
    int page, size, limit, offset;
  } cases[] = {
      {1, 0, 10, 0},      {1, 1, 10, 0},         {1, 20, 20, 0},          {1, 10000, 10000, 0}, {1, 10001, 10000, 0},
      {0, 20, 20, 0},     {-5, 20, 20, 0},       {3, 20, 20, 40},
      // The offset follows the limited size, so pages neither overlap nor skip rows.
      {3, 0, 10, 20},     {3, 1, 10, 20},        {2, 20000, 10000, 10000},
  };
  for (const auto& c : cases) {
    web::PagerFilter p{.Page = c.page, .Size = c.size};
    EXPECT_EQ(p.Limit(), c.limit) << c.page << "/" << c.size;
    EXPECT_EQ(p.Offset(), c.offset) << c.page << "/" << c.size;
  }
}

TEST(Pager, SortOnlyFromTheSafelist) {
  struct Case {
    std::string sort;
    std::vector<std::string> safelist;
    std::string column;  // "" when refused
    std::string dir;
  } cases[] = {
      {"-name", {"name", "-name"}, "name", "DESC"},
      {"name", {"name", "-name"}, "name", "ASC"},
      {"-name", {"name"}, "", "DESC"},
      {"--name", {"name", "-name"}, "", "DESC"},
      {"--name", {"--name"}, "name", "DESC"},
      {"", {"name"}, "", "ASC"},
      {"name; DROP TABLE users", {"name"}, "", "ASC"},
  };
  for (const auto& c : cases) {
    web::PagerFilter p{.Sort = c.sort, .SortSafelist = c.safelist};
    auto col = p.SortColumn();
    if (c.column.empty()) {
      ASSERT_FALSE(col) << c.sort;
      EXPECT_EQ(col.error(), c.sort + " 不支持排序");
    } else {
      ASSERT_TRUE(col) << c.sort;
      EXPECT_EQ(*col, c.column);
    }
    EXPECT_EQ(p.SortDirection(), c.dir) << c.sort;
  }
  EXPECT_EQ((web::PagerFilter{.Sort = "-created_at"}).MustSortColumn(), "created_at");
  // The safelist never travels in JSON.
  EXPECT_EQ(jsonx::Marshal(web::PagerFilter{.Page = 1, .SortSafelist = {"x"}}), R"({"page":1,"size":0,"sort":""})");
  EXPECT_EQ(jsonx::Marshal(web::PageOutput<std::vector<int>>{2, {1, 2}}), R"({"total":2,"items":[1,2]})");
}

nlohmann::json Payload(const std::string& token) {
  auto a = token.find('.');
  auto b = token.find('.', a + 1);
  return nlohmann::json::parse(*jsonx::Base64Decode(token.substr(a + 1, b - a - 1), true));
}

std::string SignWith(const std::string& header, const nlohmann::json& payload, const std::string& secret) {
  std::string signing = jsonx::Base64Encode(header, true, false) + "." + jsonx::Base64Encode(payload.dump(), true, false);
  unsigned char mac[64];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  return signing + "." + jsonx::Base64Encode(std::string(reinterpret_cast<char*>(mac), len), true, false);
}

TEST(Token, RoundTripAndLifetime) {
  auto t = web::NewToken(7, 3, -1, "alice", "s3cret", "admin", 1, std::chrono::nanoseconds(0));
  ASSERT_TRUE(t);
  auto p = Payload(*t);
  EXPECT_EQ(p["exp"].get<std::int64_t>() - p["iat"].get<std::int64_t>(), 7200);
  EXPECT_TRUE(p["exp"].is_number_integer());
  EXPECT_EQ(p["iss"], std::string(web::kTokenIssuer));
  EXPECT_FALSE(p.contains("sub"));
  EXPECT_FALSE(p.contains("aud"));
  auto c = web::ParseToken(*t, "s3cret");
  // The id is the issue time in microseconds, within the "iat" second.
  ASSERT_TRUE(c);
  EXPECT_EQ(web::IssuedMicros(*c) / 1000000, p["iat"].get<std::int64_t>());
  EXPECT_EQ(std::to_string(web::IssuedMicros(*c)), p["jti"].get<std::string>());
  web::Claims other = *c;
  other.ID = "not a time";
  EXPECT_EQ(web::IssuedMicros(other), p["iat"].get<std::int64_t>() * 1000000);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->UID, 7);
  EXPECT_EQ(c->GroupID, 3);
  EXPECT_EQ(c->GroupLevel, -1);
  EXPECT_EQ(c->Username, "alice");
  EXPECT_EQ(c->Role, "admin");
  EXPECT_EQ(c->Level, 1);
  EXPECT_FALSE(web::ParseToken(*t, "other"));
  // An empty secret still signs and verifies.
  auto e = web::NewToken(1, 0, 0, "u", "", "r", 2, std::chrono::seconds(9));
  ASSERT_TRUE(e);
  EXPECT_TRUE(web::ParseToken(*e, ""));
}

nlohmann::json With(nlohmann::json j, const std::string& k, const nlohmann::json& v) {
  j[k] = v;
  return j;
}

TEST(Token, Refusals) {
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json base = {{"UID", 1}, {"Username", "u"}, {"GroupID", 0}, {"Role", "r"}, {"Level", 1}, {"exp", now + 60}, {"iat", now}};
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  struct Case {
    std::string name, token;
    bool ok;
  } cases[] = {
      {"valid", SignWith(hs256, base, "k"), true},
      {"extra key ignored", SignWith(hs256, With(base, "Extra", 5), "k"), true},
      {"expired", SignWith(hs256, With(base, "exp", now - 1), "k"), false},
      {"issued in the future", SignWith(hs256, With(base, "iat", now + 600), "k"), false},
      {"not yet valid", SignWith(hs256, With(base, "nbf", now + 600), "k"), false},
      {"HS512 refused", SignWith(R"({"alg":"HS512","typ":"JWT"})", base, "k"), false},
      {"none refused", jsonx::Base64Encode(R"({"alg":"none"})", true, false) + "." + jsonx::Base64Encode(base.dump(), true, false) + ".", false},
      {"wrong secret", SignWith(hs256, base, "other"), false},
      {"two segments", "a.b", false},
      {"bad base64", "a$.b.c", false},
  };
  for (const auto& c : cases) {
    auto r = web::ParseToken(c.token, "k");
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
  }
}

TEST(Token, Accessors) {
  auto req = http::test::MakeRequest("GET", "/");
  http::test::RecordingWriter w;
  http::Context c(req, w);
  EXPECT_EQ(web::GetUID(c), 0);
  EXPECT_EQ(web::GetUsername(c), "");
  EXPECT_EQ(web::GetRole(c), "");
  c.Set("uid", std::int64_t{9});
  c.Set("username", std::string("bob"));
  c.Set("role", 5);  // not text
  EXPECT_EQ(web::GetUID(c), 9);
  EXPECT_EQ(web::GetUsername(c), "bob");
  EXPECT_EQ(web::GetRole(c), "");
  c.Set("uid", 3);
  EXPECT_EQ(web::GetUID(c), 3);
}

}  // namespace
