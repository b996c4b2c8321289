#include "lib/plugin/core/user/store/userdb/db.h"

#include <string>

#include "lib/pkg/orm/schema.h"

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

orm::Result<std::int64_t> Single(orm::Result<orm::Rows> r) {
  if (!r) return std::unexpected(r.error());
  if (r->rows.empty() || r->rows[0].empty()) return orm::Fail(orm::Errc::kDatabase, "userdb: no value returned");
  std::int64_t n = 0;
  // PostgreSQL sums bigints as numeric, which arrives as text.
  if (auto* s = r->rows[0][0].get<std::string>()) {
    try {
      return std::stoll(*s);
    } catch (const std::exception&) {
      return orm::Fail(orm::Errc::kDatabase, "userdb: not an integer: " + *s);
    }
  }
  if (auto st = orm::detail::ScanInt(r->rows[0][0], n); !st) return std::unexpected(st.error());
  return n;
}

orm::Status ScanGroups(const orm::Result<orm::Rows>& r, std::vector<user::UserGroup>& out) {
  if (!r) return std::unexpected(r.error());
  std::vector<user::UserGroup> groups(r->rows.size());
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (auto st = orm::detail::ScanRow(orm::TableOf<user::UserGroup>(), &groups[i], *r, i); !st) return st;
  out = std::move(groups);
  return {};
}

orm::Status ChildInGroup(orm::Executor& ex, std::int64_t group_id, int delta) {
  if (delta > 0)
    return Done(orm::Raw(ex, "UPDATE user_groups SET child_count = child_count + ?, updated_at = ? WHERE id = ?", 1, orm::Now(), group_id));
  return Done(orm::Raw(ex, "UPDATE user_groups SET child_count = child_count - ?, updated_at = ? WHERE id = ?", 1, orm::Now(), group_id));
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

orm::Status DB::InsertGroup(user::UserGroup& g) {
  g.BeforeCreate();
  const bool own_id = g.id != 0;
  auto st = db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    // Without the sort column, so that its default applies.
    auto r = own_id ? orm::Raw(tx,
                               "INSERT INTO user_groups (id, pid, name, level, tree, child_count, user_count, uid, created_at, "
                               "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id, sort",
                               g.id, g.pid, g.name, g.level, g.tree.DbValue(), g.child_count, g.user_count, g.uid,
                               g.created_at, g.updated_at)
                    : orm::Raw(tx,
                               "INSERT INTO user_groups (pid, name, level, tree, child_count, user_count, uid, created_at, "
                               "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id, sort",
                               g.pid, g.name, g.level, g.tree.DbValue(), g.child_count, g.user_count, g.uid, g.created_at,
                               g.updated_at);
    if (!r) return std::unexpected(r.error());
    if (r->rows.empty() || r->rows[0].size() < 2) return orm::Fail(orm::Errc::kDatabase, "userdb: insert returned no row");
    if (auto s = orm::detail::ScanInt(r->rows[0][0], g.id); !s) return s;
    if (auto s = orm::detail::ScanInt(r->rows[0][1], g.sort); !s) return s;
    return ChildInGroup(tx, g.pid, +1);
  });
  if (st && own_id) return SyncSequence("user_groups");
  return st;
}

orm::Result<std::int64_t> DB::CountGroupByPID(std::int64_t id) {
  if (db_.dialect() == orm::Dialect::kPostgres)
    return Single(orm::Raw(db_, "SELECT COALESCE(SUM(user_count),0) FROM user_groups WHERE tree @> ARRAY[?::bigint]", id));
  // SQLite holds the tree as its array text: match the id between the commas.
  return Single(orm::Raw(db_,
                         "SELECT COALESCE(SUM(user_count),0) FROM user_groups "
                         "WHERE ',' || substr(tree, 2, length(tree) - 2) || ',' LIKE '%,' || ? || ',%'",
                         id));
}

orm::Status DB::DeleteGroupByPID(std::vector<std::int64_t>& ids, std::int64_t id, std::int64_t pid) {
  std::vector<std::int64_t> deleted;
  auto st = db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    auto r = db_.dialect() == orm::Dialect::kPostgres
                 ? orm::Raw(tx, "DELETE FROM user_groups WHERE (tree @> ARRAY[?::bigint]) AND user_count=0 RETURNING id", id)
                 : orm::Raw(tx,
                            "DELETE FROM user_groups WHERE (',' || substr(tree, 2, length(tree) - 2) || ',' LIKE "
                            "'%,' || ? || ',%') AND user_count=0 RETURNING id",
                            id);
    if (!r) return std::unexpected(r.error());
    for (const auto& row : r->rows) {
      std::int64_t n = 0;
      if (auto s = orm::detail::ScanInt(row.at(0), n); !s) return s;
      deleted.push_back(n);
    }
    // Once, whatever the number of rows deleted.
    return ChildInGroup(tx, pid, -1);
  });
  if (st) ids.insert(ids.end(), deleted.begin(), deleted.end());
  return st;
}

orm::Result<std::int64_t> DB::FindGroups(std::vector<user::UserGroup>& out, std::int64_t pid, int limit, int offset) {
  return orm::Find(db_, out, orm::Page{limit, offset}, {orm::Where("pid=?", pid), orm::Order("sort ASC")});
}

orm::Result<std::int64_t> DB::FindGroupsByName(std::vector<user::UserGroup>& out, const std::string& name, int limit,
                                               int offset) {
  const std::string pattern = "%" + name + "%";
  auto total = Single(orm::Raw(db_, "SELECT count(*) FROM user_groups WHERE name LIKE ?", pattern));
  if (!total || *total == 0) return total;
  auto r = orm::Raw(db_,
                    "WITH RECURSIVE tree AS (\n"
                    "\tSELECT * FROM user_groups WHERE \"name\" LIKE ? LIMIT ? OFFSET ?\n"
                    "), tab AS (\n"
                    "\tSELECT * FROM tree\n"
                    "\tUNION\n"
                    "\tSELECT ug.* FROM user_groups ug INNER JOIN tree t ON ug.\"id\" = t.\"pid\"\n"
                    ")\n"
                    "SELECT * FROM tab ORDER BY sort ASC",
                    pattern, limit, offset);
  if (auto st = ScanGroups(r, out); !st) return std::unexpected(st.error());
  return total;
}

orm::Status DB::UpdateGroupBySort(std::int64_t a, std::int64_t b, std::int64_t sa, std::int64_t sb) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    if (auto st = Done(orm::Raw(tx, "UPDATE user_groups SET sort = ? WHERE id = ?", sb, a)); !st) return st;
    return Done(orm::Raw(tx, "UPDATE user_groups SET sort = ? WHERE id = ?", sa, b));
  });
}

// PostgreSQL reads (and takes) the sequence's next value; SQLite's AUTOINCREMENT goes past
// both the largest id ever handed out and the largest id present.
orm::Result<std::int64_t> DB::NextSeq(const user::User& u) {
  if (db_.dialect() == orm::Dialect::kPostgres) return Engine::NextSeq(u);
  return Single(orm::Raw(db_,
                         "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'users'), 0), "
                         "COALESCE((SELECT MAX(id) FROM users), 0)) + 1"));
}

orm::Result<std::int64_t> DB::NextSeq(const user::UserGroup& g) {
  if (db_.dialect() == orm::Dialect::kPostgres) return Engine::NextSeq(g);
  return Single(orm::Raw(db_,
                         "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'user_groups'), 0), "
                         "COALESCE((SELECT MAX(id) FROM user_groups), 0)) + 1"));
}

orm::Result<std::int64_t> DB::NextSeq(const user::Vcode& v) {
  if (db_.dialect() == orm::Dialect::kPostgres) return Engine::NextSeq(v);
  return Single(orm::Raw(db_,
                         "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'vcodes'), 0), "
                         "COALESCE((SELECT MAX(id) FROM vcodes), 0)) + 1"));
}

orm::Status DB::UpdateOne(const user::User& u, std::int64_t id, const std::map<std::string, orm::Value>& columns) {
  return Engine::UpdateOne(u, id, columns);
}
orm::Status DB::UpdateOne(const user::UserGroup& g, std::int64_t id, const std::map<std::string, orm::Value>& columns) {
  return Engine::UpdateOne(g, id, columns);
}
orm::Status DB::UpdateOne(const user::Vcode& v, std::int64_t id, const std::map<std::string, orm::Value>& columns) {
  return Engine::UpdateOne(v, id, columns);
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
