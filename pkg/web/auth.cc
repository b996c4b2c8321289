#include "pkg/web/auth.h"

#include <chrono>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/base/httpsub/http_client.h"

namespace pkgweb {

const web::Error ErrNotSupport = web::NewError("ErrNotSupport", "该设备不支持的操作");

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "Basic base64(user:password)"; nothing when the header is not that.
std::optional<std::pair<std::string, std::string>> BasicAuth(std::string_view h) {
  if (h.size() < 6 || !IEquals(h.substr(0, 6), "basic ")) return std::nullopt;
  auto raw = jsonx::Base64Decode(h.substr(6), false);
  if (!raw) return std::nullopt;
  auto colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(raw->substr(0, colon), raw->substr(colon + 1));
}

// "/channels/.+/play" found anywhere in the path.
bool IsPlayPath(std::string_view path) {
  for (auto p = path.find("/channels/"); p != std::string_view::npos; p = path.find("/channels/", p + 1))
    if (path.find("/play", p + 11) != std::string_view::npos) return true;
  return false;
}

web::Error Unauthorized(std::string msg) { return web::ErrUnauthorizedToken.Msg(std::move(msg)); }

void SetIdentity(http::Context& c, std::int64_t uid, std::int64_t group, std::string username, std::string role,
                 std::int64_t level) {
  c.Set("uid", uid);
  c.Set("groupID", group);
  c.Set("username", std::move(username));
  c.Set("role", std::move(role));
  c.Set("level", level);
}

ThirdAuthReply PlainPost(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) {
  base::HttpHeaders h;
  for (const auto& [k, v] : headers) h[k].push_back(v);
  // The service answers a code, not a document: a small reply within 10 s.
  auto done = std::make_shared<std::promise<base::HttpResponse>>();
  auto got = done->get_future();
  base::SharedHttpClient().Start(base::HttpMethodPost, url, std::move(h), "",
                                 {.timeout = std::chrono::seconds(10), .maxResponseBytes = 64 << 10},
                                 [done](base::HttpResponse r) { done->set_value(std::move(r)); });
  base::HttpResponse r = got.get();
  ThirdAuthReply out;
  if (r.err) return out;
  out.sent = true;
  out.status = static_cast<int>(r.status);
  out.body.assign(r.body.begin(), r.body.end());
  return out;
}

// Fields that describe the caller's own connection and message, not the caller: the client
// writes its own Host and framing for the new request, and a second Host makes a conforming
// server answer 400.
bool ConnectionField(std::string_view name) {
  for (std::string_view f : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                             "Proxy-Connection", "TE", "Trailer", "Upgrade", "Expect", "HTTP2-Settings"})
    if (IEquals(name, f)) return true;
  return false;
}

}  // namespace

void AbortWithStatusJSON(http::Context& c, const web::Error& err, const std::vector<web::BodyAdjuster>& editors) {
  std::vector<web::BodyAdjuster> all;
  all.push_back([](nlohmann::json& body) {
    if (!body.contains("trace_id")) body["trace_id"] = "";
  });
  all.insert(all.end(), editors.begin(), editors.end());
  web::FailErrorer(c, err, all);
}

std::string BearerToken(http::Context& c) {
  std::string text(c.GetHeader("Authorization"));
  if (text.empty()) text = c.Query("token");
  if (text.size() <= 7 || !IEquals(std::string_view(text).substr(0, 7), "bearer ")) return {};
  return text.substr(7);
}

std::expected<void, web::Error> systemAuth(http::Context& c, const std::string& secret, const BasicLookup& lookup,
                                           const SessionCheck& session) {
  std::string_view header = c.GetHeader("Authorization");
  if (auto basic = BasicAuth(header)) {
    auto id = lookup ? lookup(basic->first, basic->second, c.ClientIP())
                     : std::expected<std::int64_t, web::Error>(std::unexpected(web::ErrNameOrPasswd));
    if (!id) return std::unexpected(id.error());
    SetIdentity(c, *id, user::kRootGroupID, basic->first, "admin", 1);
    return {};
  }
  std::string token = BearerToken(c);
  if (token.empty()) return std::unexpected(Unauthorized("身份验证失败，未携带正确的身份信息"));
  auto claims = web::ParseToken(token, secret);
  if (!claims) return std::unexpected(Unauthorized("身份验证失败，无效的身份信息").With(claims.error()));
  if (auto v = claims->Valid(); !v) return std::unexpected(Unauthorized("身份已过期，请重新登录"));
  if (claims->UID == 0 && !IsPlayPath(c.Path())) return std::unexpected(Unauthorized("只允许播放"));
  if (claims->UID != 0 && session && !session(*claims)) return std::unexpected(Unauthorized("身份已失效，请重新登录"));
  SetIdentity(c, claims->UID, claims->GroupID, claims->Username, claims->Role, claims->Level);
  return {};
}

std::expected<void, web::Error> AuthenticateWithOAuth(http::Context& c, const std::string& url, const ThirdAuthDo& send) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string forwarded;
  for (const auto& [k, v] : c.Req().header.All()) {
    if (IEquals(k, "X-Forwarded-For")) {
      if (forwarded.empty()) forwarded = v;
      continue;
    }
    if (ConnectionField(k) || k.starts_with(':')) continue;
    headers.emplace_back(k, v);
  }
  std::string ip(c.RemoteIP());
  headers.emplace_back("X-Forwarded-For", forwarded.empty() ? ip : forwarded + ", " + ip);
  ThirdAuthReply r = send ? send(url, headers) : PlainPost(url, headers);
  if (!r.sent) return std::unexpected(web::ErrBadRequest.Msg("request to backend failed"));
  if (r.status != 200) return std::unexpected(web::ErrUnauthorizedToken.Msg("身份验证失败"));
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("code") || !j["code"].is_number_integer() ||
      j["code"].get<std::int64_t>() != 200)
    return std::unexpected(web::ErrUnauthorizedToken.Msg("身份验证失败"));
  SetIdentity(c, user::kAPIAdminID, user::kRootGroupID, "api_admin", "admin", 1);
  return {};
}

http::HandlerFunc AuthMiddleware(AuthOptions o) {
  return [o = std::move(o)](http::Context& c) {
    auto st = systemAuth(c, o.secret, o.basic, o.session);
    if (st) return c.Next();
    o.log.Warn("systemAuth鉴权失败", slog::String("err", st.error().Text()));
    if (!o.third_auth_url.empty()) {
      auto third = AuthenticateWithOAuth(c, o.third_auth_url, o.third_do);
      if (third) return c.Next();
      o.log.Warn("AuthenticateWithOAuth鉴权失败", slog::String("err", third.error().Text()));
    }
    if (!o.failed_redirect.empty()) c.Header("X-Redirect", o.failed_redirect);
    AbortWithStatusJSON(c, web::ErrUnauthorizedToken.Msg("身份验证失败"));
  };
}

BasicLookup NewBasicLookup(user::Core core) {
  return [core](const std::string& username, const std::string& password,
                const std::string& ip) -> std::expected<std::int64_t, web::Error> {
    return core.CheckBasic(username, password, ip);
  };
}

SessionCheck NewSessionCheck(user::Core core) {
  return [core](const web::Claims& claims) { return core.SessionValid(claims.UID, web::IssuedMicros(claims)); };
}

}  // namespace pkgweb
