#include "cmd/server/reset.h"

#include "cmd/server/wire.h"
#include "internal/data/data.h"
#include "lib/pkg/logger/slog.h"
#include "lib/plugin/core/user/core.h"
#include "lib/plugin/core/user/password.h"
#include "lib/plugin/core/user/store/userdb/db.h"

namespace app {

std::string ResetPassword(const conf::Bootstrap& bc) { return bc.Server.DefaultPassword; }

std::expected<void, std::string> ResetAdmin(conf::Bootstrap& bc) {
  if (ResetPassword(bc).empty()) return std::unexpected(std::string("没有可用的密码: Server.DefaultPassword 为空"));
  // Runs before the application log exists: the database's messages go to the default logger.
  slog::Logger def = slog::Default();
  auto db = data::SetupDB(DatabaseOptionsOf(bc), [def](orm::LogLevel l, std::string_view msg, const orm::LogAttrs& attrs) {
    std::vector<slog::Attr> out;
    for (const auto& [k, v] : attrs) out.push_back(slog::String(k, v));
    def.Emit(l == orm::LogLevel::kError ? slog::Level::kError : slog::Level::kWarn, slog::Msg(msg), out);
  });
  if (!db) return std::unexpected(db.error().message());
  // A fresh install gets its tables and built-in accounts first, as its first start would.
  auto store = std::make_shared<userdb::DB>(*db);
  if (auto st = store->AutoMigrate(true); !st) return std::unexpected(st.error().message());
  user::Core core(store, def, nullptr, nullptr);
  if (auto e = core.Init("admin", bc.Server.DefaultUsername.empty() ? "admin" : bc.Server.DefaultUsername,
                         ResetPassword(bc)))
    return std::unexpected(e->Text());
  auto hash = user::HashServerPassword(ResetPassword(bc));
  if (!hash) return std::unexpected(hash.error());
  user::User rec;
  auto st = store->UpdateUser(rec, user::kAdminID, [&](user::User& u) {
    u.username = "admin";
    u.password = *hash;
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
