#include "lib/plugin/core/user/store/userdb/db.h"

namespace userdb {

orm::Status DB::AutoMigrate(bool ok) {
  if (!ok) return {};
  return orm::AutoMigrate<user::User>(db_);
}

orm::Status DB::UpdateUser(std::int64_t id, const std::function<void(user::User&)>& change) {
  user::User u;
  return orm::UpdateWithContext<user::User>({}, db_, u, change, {orm::Where("id = ?", id)});
}

}  // namespace userdb
