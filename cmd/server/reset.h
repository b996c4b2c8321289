// The administrator reset of -forget-password.
#pragma once

#include <expected>
#include <string>

#include "internal/conf/conf.h"

namespace app {

// SHA-256 of password as 64 lower-case hexadecimal characters.
std::string SHA256Hex(const std::string& password);
// bcrypt ("$2b$", cost 6) of text with a fresh random salt.
std::expected<std::string, std::string> Bcrypt(const std::string& text, int cost = 6);

// The password the reset sets: Server.DefaultPassword, "qelto" when that is empty.
std::string ResetPassword(const conf::Bootstrap& bc);

// Opens the database and resets account 222 to admin with the default password.
std::expected<void, std::string> ResetAdmin(conf::Bootstrap& bc);

}  // namespace app
