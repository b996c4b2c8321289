// Session-token check for the cron routes until the users subsystem provides the
// application's own request authentication: "Authorization: Bearer <token>" verified with
// the configured secret; a missing or bad token gets the envelope's 401.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace crontab {

http::HandlerFunc BearerAuth(std::string secret);

// Go's json.Indent of compact JSON text.
std::string IndentJSON(std::string_view compact, std::string_view indent);

}  // namespace crontab
