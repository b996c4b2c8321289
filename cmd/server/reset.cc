#include "cmd/server/reset.h"

#include <crypt.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "cmd/server/wire.h"
#include "internal/data/data.h"
#include "lib/plugin/core/user/store/userdb/db.h"
#include "lib/pkg/logger/slog.h"

namespace app {

std::string SHA256Hex(const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::expected<std::string, std::string> Bcrypt(const std::string& text, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null entropy source makes libcrypt read the kernel's random source.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
    return std::unexpected(std::string("bcrypt: ") + std::strerror(errno));
  struct crypt_data data {};
  const char* h = crypt_r(text.c_str(), salt, &data);
  if (!h || h[0] == '*') return std::unexpected(std::string("bcrypt: hashing failed"));
  return std::string(h);
}


std::string ResetPassword(const conf::Bootstrap& bc) {
  return bc.Server.DefaultPassword.empty() ? std::string("qelto") : bc.Server.DefaultPassword;
}

std::expected<void, std::string> ResetAdmin(conf::Bootstrap& bc) {
  // Runs before the application log exists: the database's messages go to the default logger.
  slog::Logger def = slog::Default();
  auto db = data::SetupDB(DatabaseOptionsOf(bc), [def](orm::LogLevel l, std::string_view msg, const orm::LogAttrs& attrs) {
    std::vector<slog::Attr> out;
    for (const auto& [k, v] : attrs) out.push_back(slog::String(k, v));
    def.Emit(l == orm::LogLevel::kError ? slog::Level::kError : slog::Level::kWarn, slog::Msg(msg), out);
  });
  if (!db) return std::unexpected(db.error().message());
  auto hash = Bcrypt(SHA256Hex(ResetPassword(bc)));
  if (!hash) return std::unexpected(hash.error());
  // Until the users subsystem migrates its table, a fresh database has no account to reset.
  auto has = orm::HasTable(*db, user::User{}.TableName());
  if (!has) return std::unexpected(has.error().message());
  if (!*has) return std::unexpected(std::string("没有可重置的账号: 数据库中还没有用户表 users"));
  userdb::DB users(*db);
  auto st = users.UpdateUser(user::kAdminID, [&](user::User& u) {
    u.username = "admin";
    u.password.assign(hash->begin(), hash->end());
    u.first_login_info.reset_pw = true;
    u.last_login_info.limited_at = 0;
    u.password_attempts = 0;
  });
  if (!st) {
    if (st.error() == orm::ErrRecordNotFound)
      return std::unexpected("没有可重置的账号: 用户表中没有内置管理员 (id " + std::to_string(user::kAdminID) + ")");
    return std::unexpected(st.error().message());
  }
  return {};
}

}  // namespace app
