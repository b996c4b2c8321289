// Request authentication of the application's protected routes: HTTP Basic credentials of
// an account (application credentials), a bearer session token (header, or the query
// parameter "token" holding "Bearer <token>"), then, when configured, an external service.
// On success the identity values "uid", "groupID", "username", "role" and "level" are on the
// request; on failure the client gets 401 with "身份验证失败" and the reasons go to the log.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/token.h"
#include "lib/plugin/core/user/core.h"
#include "platform/http/context.h"

namespace pkgweb {

// Account id for Basic credentials (user name, password, client address), or why not.
using BasicLookup = std::function<std::expected<std::int64_t, web::Error>(const std::string& username,
                                                                          const std::string& password,
                                                                          const std::string& ip)>;

// The external service's answer to the forwarded request.
struct ThirdAuthReply {
  bool sent = false;  // false: the service could not be reached
  int status = 0;
  std::string body;
};
// POSTs to url with the given headers and no body.
using ThirdAuthDo = std::function<ThirdAuthReply(const std::string& url,
                                                 const std::vector<std::pair<std::string, std::string>>& headers)>;

// Whether a verified session token's account still holds it (exists, enabled, not logged out
// since the token was issued).
using SessionCheck = std::function<bool(const web::Claims&)>;

struct AuthOptions {
  std::string secret;
  BasicLookup basic;
  SessionCheck session;  // empty: every verified token stands
  std::string third_auth_url;
  std::string failed_redirect;
  ThirdAuthDo third_do;  // empty: a plain HTTP/1.1 POST with a 10 s limit
  slog::Logger log;
};

http::HandlerFunc AuthMiddleware(AuthOptions o);

// The lookup of the user core: enabled level-1 accounts whose bcrypt hash matches and whose
// address list, when set, names the client; failures count and lock per account and address
// as a login's do. Unknown names cost a comparison too.
BasicLookup NewBasicLookup(user::Core core);
// The user core's session state of the token's account; play tokens (UID 0) name no account.
SessionCheck NewSessionCheck(user::Core core);

// The token text of a request ("Bearer <token>" in Authorization, else in the "token" query
// parameter) without its scheme; empty when there is none.
std::string BearerToken(http::Context& c);

std::expected<void, web::Error> systemAuth(http::Context& c, const std::string& secret, const BasicLookup& lookup,
                                           const SessionCheck& session = {});
std::expected<void, web::Error> AuthenticateWithOAuth(http::Context& c, const std::string& url, const ThirdAuthDo& send);

// Ends the request with the error's status and {reason, msg, details?, trace_id}.
void AbortWithStatusJSON(http::Context& c, const web::Error& err, const std::vector<web::BodyAdjuster>& editors = {});

// Registered at start-up: "该设备不支持的操作".
extern const web::Error ErrNotSupport;

}  // namespace pkgweb
