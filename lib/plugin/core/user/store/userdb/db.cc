#include "lib/plugin/core/user/store/userdb/db.h"

#include <string>

namespace userdb {

namespace {

using user::User;

// The statement's outcome without its rows.
orm::Status Done(orm::Result<orm::Rows> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

orm::Status CountInGroup(orm::Executor& ex, std::int64_t group_id, int delta) {
  // A group that no row has (application credentials carry 0) changes nothing.
  if (delta > 0) return Done(orm::Raw(ex, "UPDATE user_groups SET user_count = user_count + ? WHERE id = ?", 1, group_id));
  return Done(orm::Raw(ex, "UPDATE user_groups SET user_count = user_count - ?, updated_at = ? WHERE id = ?", 1, orm::Now(), group_id));
}

}  // namespace

orm::Status DB::AutoMigrate(bool ok) {
  if (!ok) return {};
  return orm::AutoMigrate<user::User, user::UserGroup, user::Vcode>(db_);
}

orm::Status DB::ClearVcode(std::chrono::nanoseconds d) {
  auto before = orm::Time::FromSys(std::chrono::system_clock::now() -
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  return Done(orm::Raw(db_, "DELETE FROM vcodes WHERE created_at < ?", before));
}

orm::Status DB::GetUserByID(User& u, std::int64_t id) {
  return orm::FirstWithContext({}, db_, u, {orm::Where("id=? AND deleted_at IS NULL", id)});
}

orm::Status DB::GetUserByUsername(User& u, const std::string& username) {
  return orm::FirstWithContext({}, db_, u, {orm::Where("username=? AND deleted_at IS NULL", username)});
}

orm::Status DB::CreateUser(User& u) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    if (auto st = orm::detail::Insert({}, tx, orm::TableOf<User>(), &u, orm::Loc::current()); !st) return st;
    return CountInGroup(tx, u.group_id, +1);
  });
}

orm::Status DB::UpdateUser(User& u, std::int64_t id, const std::function<void(User&)>& change) {
  return orm::UpdateWithContext<User>({}, db_, u, change, {orm::Where("id=? AND deleted_at IS NULL", id)});
}

orm::Status DB::UpdateUser2(User& u, std::int64_t id, const std::function<void(User&)>& change) {
  orm::Type<User> users(db_);
  return users.Update(u, change, {orm::Where("id=? AND deleted_at IS NULL", id)});
}

orm::Status DB::UpdateUserByUserName(User& u, const std::string& username, const std::function<void(User&)>& change) {
  return orm::UpdateWithContext<User>({}, db_, u, change, {orm::Where("username=? AND deleted_at IS NULL", username)});
}

orm::Status DB::UpdatePasswordAttempts(std::int64_t id, std::int64_t limited_at) {
  // An increment in the database: two wrong passwords at the same moment both count.
  if (auto r = orm::Raw(db_, "UPDATE users SET password_attempts = password_attempts + ? WHERE id=? AND deleted_at IS NULL", 1, id);
      !r)
    return std::unexpected(r.error());
  if (limited_at <= 0) return {};
  // The other members of the stored document stay as they are.
  if (db_.dialect() == orm::Dialect::kPostgres)
    return Done(orm::Raw(db_,
                    "UPDATE users SET last_login_info = COALESCE(last_login_info, '{}'::jsonb) || "
                    "jsonb_build_object('limited_at', ?::bigint) WHERE id = ?",
                    limited_at, id));
  return Done(orm::Raw(db_,
                  "UPDATE users SET last_login_info = json_set(CASE WHEN json_valid(last_login_info) THEN last_login_info "
                  "ELSE '{}' END, '$.limited_at', ?) WHERE id = ?",
                  limited_at, id));
}

orm::Status DB::DeleteUser(std::int64_t id, std::int64_t group_id) {
  orm::Time now = orm::Now();
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    if (auto r = orm::Raw(tx,
                          "UPDATE users SET deleted_at = ?, username = 'del_'||username||'_'||? WHERE id=? AND deleted_at IS NULL",
                          now, std::to_string(now.Unix()), id);
        !r)
      return std::unexpected(r.error());
    return CountInGroup(tx, group_id, -1);
  });
}

orm::Status DB::DelUserByUserName(const std::string& username, std::int64_t group_id) {
  orm::Time now = orm::Now();
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    if (auto r = orm::Raw(tx,
                          "UPDATE users SET deleted_at = ?, username = 'del_'||username||'_'||? "
                          "WHERE username =? AND deleted_at IS NULL",
                          now, std::to_string(now.Unix()), username);
        !r)
      return std::unexpected(r.error());
    return CountInGroup(tx, group_id, -1);
  });
}

orm::Result<std::int64_t> DB::FindUsers(std::vector<User>& out, std::int64_t, const user::FindUsersInput& in,
                                        std::int64_t level) {
  orm::Options opts{orm::Where("deleted_at IS NULL")};
  if (!in.username.empty()) opts.push_back(orm::Where("username like ?", "%" + in.username + "%"));
  if (auto b = ParseBool(in.enabled)) opts.push_back(orm::Where("enabled = ?", *b));
  if (level != 0) opts.push_back(orm::Where("level > ?", level));
  if (in.level != 0) opts.push_back(orm::Where("level = ?", in.level));
  opts.push_back(orm::Order("id DESC"));
  // The offset is made from the size as asked, not the clamped limit.
  const int size = in.pager.Size;
  orm::Page page{size < 2 ? 10 : size > 10000 ? 10000 : size, in.pager.Page < 1 ? 0 : size * (in.pager.Page - 1)};
  if (page.offset < 0) page.offset = 0;
  return orm::Find(db_, out, page, opts);
}

orm::Result<std::int64_t> DB::FindApps(std::vector<User>& out, int limit, int offset) {
  orm::Options opts{orm::Where("type=? AND deleted_at IS NULL", std::string("dev")), orm::Order("id DESC")};
  std::vector<User> rows;
  auto total = orm::Find(db_, rows, orm::Page{limit, offset}, opts);
  if (total) out = std::move(rows);
  return total;
}

orm::Status DB::DeleteApp(std::int64_t id) {
  return Done(orm::Raw(db_, "UPDATE users SET deleted_at = ? WHERE id=? AND type=? AND deleted_at IS NULL", orm::Now(), id,
                  std::string("dev")));
}

orm::Status DB::GetGroupByID(user::UserGroup& g, std::int64_t id) {
  return orm::FirstWithContext({}, db_, g, {orm::Where("id=?", id)});
}

// A row inserted with its own id leaves PostgreSQL's sequence behind: move it past the
// largest id, or a later insert would be handed that id and fail on the key.
orm::Status DB::SyncSequence(const char* table) {
  if (db_.dialect() != orm::Dialect::kPostgres) return {};
  if (std::string_view(table) == "users")
    return Done(orm::Raw(db_, "SELECT setval(pg_get_serial_sequence('users', 'id'), (SELECT GREATEST(MAX(id), 1) FROM users))"));
  return Done(orm::Raw(db_,
                       "SELECT setval(pg_get_serial_sequence('user_groups', 'id'), (SELECT GREATEST(MAX(id), 1) FROM user_groups))"));
}

orm::Result<bool> DB::FirstOrCreate(User& u) {
  auto r = Engine::FirstOrCreate(u);
  if (r && *r)
    if (auto st = SyncSequence("users"); !st) return std::unexpected(st.error());
  return r;
}

orm::Result<bool> DB::FirstOrCreate(user::UserGroup& g) {
  auto r = Engine::FirstOrCreate(g);
  if (r && *r)
    if (auto st = SyncSequence("user_groups"); !st) return std::unexpected(st.error());
  return r;
}
orm::Status DB::InsertOne(user::Vcode& v) { return Engine::InsertOne(v); }

orm::Status DB::GetCaptchaByID(user::Vcode& v, std::int64_t id) {
  return orm::FirstWithContext({}, db_, v, {orm::Where("id=?", id)});
}

orm::Result<bool> DB::UpdateVcodeUsed(std::int64_t id, const std::string& key) {
  // One conditional statement: of two logins with the same captcha only one marks it.
  auto r = orm::Raw(db_, "UPDATE vcodes SET used_at = ?, \"key\" = ? WHERE id=? AND used_at IS NULL", orm::Now(), key, id);
  if (!r) return std::unexpected(r.error());
  return r->affected > 0;
}

}  // namespace userdb
