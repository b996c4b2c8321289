// The administrator reset of -forget-password.
#pragma once

#include <expected>
#include <string>

#include "internal/conf/conf.h"

namespace app {

// The password the reset sets: Server.DefaultPassword of the file.
std::string ResetPassword(const conf::Bootstrap& bc);

// Opens the database (making the user tables and the built-in accounts on a fresh install)
// and resets account 222 to admin with the file's password.
std::expected<void, std::string> ResetAdmin(conf::Bootstrap& bc);

}  // namespace app
