// The user HTTP API: captcha, login, logout and token refresh, accounts, application
// credentials. Handlers bind the input, add what the request carries (path values, the
// caller's identity, the client address), call one operation of the user core and answer.
#pragma once

#include <string>

#include "lib/plugin/core/user/core.h"
#include "platform/http/router.h"

namespace userapi {

// debug is read on every login (token lifetime, the captcha's debug word).
void RegisterUser(http::RouterGroup& r, const bool* debug, std::string jwt_secret, http::HandlerFunc auth,
                  user::Core core);

}  // namespace userapi
