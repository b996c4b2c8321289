// The channel grouping tree, its shares with users and the per-user channel grants.
#include <charconv>

#include "internal/core/media/store/devicedb/db.h"
#include "internal/core/media/store/devicedb/stmt.h"
#include "lib/pkg/orm/schema.h"

namespace devicedb {

using media::Group;
using media::GroupShare;
using media::UserChannel;
using detail::Builder;
using detail::Done;

namespace {

std::string Literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The ORM declares one key column; these tables are keyed by a pair, so their table is made
// here and the ORM only adds what a later version lacks.
orm::Status MigrateKeyed(orm::Executor& tx, const orm::TableInfo& t, std::string_view keys) {
  auto has = orm::HasTable(tx, t.name);
  if (!has) return std::unexpected(has.error());
  if (!*has) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + orm::sql::Quote(t.name) + " (";
    for (const auto& c : t.columns) {
      sql += orm::sql::Quote(c.name) + " " + c.SqlType(tx.dialect());
      if (c.has_default) sql += " DEFAULT " + c.default_sql;
      if (c.not_null) sql += " NOT NULL";
      sql += ",";
    }
    sql += "PRIMARY KEY (" + std::string(keys) + "))";
    if (auto st = Done(tx.Exec(orm::Stmt{sql, {}})); !st) return st;
    if (tx.dialect() == orm::Dialect::kPostgres)
      for (const auto& c : t.columns) {
        if (c.comment.empty()) continue;
        std::string comment = "COMMENT ON COLUMN " + orm::sql::Quote(t.name) + "." + orm::sql::Quote(c.name) + " IS " +
                              Literal(c.comment);
        if (auto st = Done(tx.Exec(orm::Stmt{comment, {}})); !st) return st;
      }
  }
  return orm::Migrate(tx, t);
}

// Reads the row matching opts or inserts rec; every statement on the transaction.
template <orm::Tabler T>
orm::Status FindOrInsert(orm::Executor& tx, T& rec, const orm::Options& opts) {
  auto found = orm::FirstWithContext({}, tx, rec, opts);
  if (found || !(found.error() == orm::ErrRecordNotFound)) return found;
  return orm::detail::Insert({}, tx, orm::TableOf<T>(), &rec, orm::Loc::current());
}

}  // namespace

orm::Status DB::MigrateGroups() {
  return db_.Transaction({}, [](orm::Executor& tx) -> orm::Status {
    if (auto st = MigrateKeyed(tx, orm::TableOf<GroupShare>(), "\"group_id\",\"username\""); !st) return st;
    return MigrateKeyed(tx, orm::TableOf<UserChannel>(), "\"username\",\"cid\"");
  });
}

orm::Status DB::SyncGroupSequence() {
  if (db_.dialect() != orm::Dialect::kPostgres) return {};
  return Done(orm::Raw(db_, "SELECT setval(pg_get_serial_sequence('groups', 'id'), (SELECT GREATEST(MAX(id), 1) FROM \"groups\"))"));
}

// ---------- groups ----------

orm::Status DB::AddGroup(Group& g) {
  const bool ownID = g.ID != 0;
  if (auto st = InsertOne(g); !st) return st;
  return ownID ? SyncGroupSequence() : orm::Status{};
}

orm::Result<bool> DB::FirstOrCreate(Group& g) {
  auto r = Engine::FirstOrCreate(g);
  if (r && *r && g.ID != 0)
    if (auto st = SyncGroupSequence(); !st) return std::unexpected(st.error());
  return r;
}

orm::Status DB::GetGroupByID(Group& g, std::int64_t id) {
  return orm::FirstWithContext({}, db_, g, {orm::Where("id = ?", id)});
}

orm::Status DB::UpdateGroup(Group& g, const std::string& id, const std::function<void(Group&)>& change) {
  // The key is an integer: a text that is not one names no group.
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::unexpected(orm::ErrRecordNotFound);
  return orm::UpdateWithContext<Group>({}, db_, g, change, {orm::Where("id=?", n)});
}

orm::Status DB::DelGroupByIDs(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  return Done(orm::Raw(db_, "DELETE FROM \"groups\" WHERE id in (?)", ids));
}

orm::Status DB::FindGroupByPID(std::vector<Group>& out, std::int64_t pid, const std::string& username,
                               std::int64_t level) {
  if (level > 1)
    return detail::ScanAll(orm::Raw(db_,
                                    "SELECT \"groups\".* FROM \"groups\" left join group_shares as gs on gs.group_id = "
                                    "\"groups\".id WHERE \"groups\".pid = ? AND gs.username = ?",
                                    pid, username),
                           out);
  return detail::ScanAll(orm::Raw(db_, "SELECT * FROM \"groups\" WHERE pid = ?", pid), out);
}

// The subtree walk uses UNION, not UNION ALL, so that a cycle of parents ends it.
orm::Status DB::FindGroupByPidWithChildren(std::vector<Group>& out, std::int64_t id) {
  Builder b;
  b.Add(orm::Sql("WITH RECURSIVE sub_tree AS (SELECT * FROM \"groups\" WHERE id = ? UNION SELECT g.* FROM \"groups\" g "
                 "INNER JOIN sub_tree st ON g.pid = st.id) SELECT * FROM sub_tree;"),
        id);
  return detail::ScanAll(b.Run(db_), out);
}

orm::Status DB::CheckChannelInGroup(std::vector<Group>& out, std::int64_t groupID, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return out.clear(), orm::Status{};
  Builder b;
  b.Add(orm::Sql("WITH RECURSIVE sub_tree AS (SELECT * FROM \"groups\" WHERE id = ? UNION SELECT g.* FROM \"groups\" g "
                 "INNER JOIN sub_tree st ON g.pid = st.id) SELECT * FROM sub_tree WHERE id in (?);"),
        groupID, ids);
  return detail::ScanAll(b.Run(db_), out);
}

// ---------- channel links ----------

orm::Status DB::AddGroupChannel(media::GroupWithChannel& link) { return InsertOne(link); }

orm::Status DB::DelGroupChannelByGroupPIDs(const std::vector<std::int64_t>& groupIDs) {
  if (groupIDs.empty()) return {};
  return Done(orm::Raw(db_, "DELETE FROM group_with_channels WHERE group_id in (?)", groupIDs));
}

orm::Status DB::GetGroupChannelByChannelID(std::vector<media::GroupWithChannel>& out, const std::string& channelID) {
  return detail::ScanAll(orm::Raw(db_, "SELECT * FROM group_with_channels WHERE channel_id = ?", channelID), out);
}

orm::Status DB::FindGroupChannelByPidList(std::vector<media::GetGroupShareOutput>& out,
                                          const std::vector<std::int64_t>& groupIDs, std::int64_t level,
                                          const std::string& username) {
  out.clear();
  if (groupIDs.empty()) return {};
  Builder b;
  b.Add("SELECT gc.id, gc.custom_id, gc.group_id, gc.channel_id, gc.device_id, d.status, c.name "
        "FROM group_with_channels as gc left join channels as c on gc.channel_id = c.id "
        "left join devices as d on c.device_id = d.id");
  if (level > 2) b.Add(" left join user_channels as uc on uc.cid = c.id");
  b.Cond("gc.group_id in (?)", groupIDs);
  if (level > 2) b.Cond("uc.username = ?", username);
  b.Add(" ORDER BY gc.id");
  auto r = b.Run(db_);
  if (!r) return std::unexpected(r.error());
  std::vector<media::GetGroupShareOutput> rows(r->rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& v = r->rows[i];
    auto& o = rows[i];
    if (v.size() < 7) return orm::Fail(orm::Errc::kDatabase, "devicedb: short group channel row");
    orm::Status st = orm::detail::ScanInt(v[0], o.ID);
    if (st) st = orm::detail::ScanText(v[1], o.CustomID);
    if (st) st = orm::detail::ScanInt(v[2], o.PID);
    if (st) st = orm::detail::ScanText(v[3], o.ChannelID);
    if (st) st = orm::detail::ScanText(v[4], o.DeviceID);
    // A link whose channel or device is gone reads as offline and unnamed.
    if (st && !v[5].is_null()) st = orm::detail::ScanBool(v[5], o.Status);
    if (st && !v[6].is_null()) st = orm::detail::ScanText(v[6], o.Name);
    if (!st) return st;
  }
  out = std::move(rows);
  return {};
}

orm::Status DB::GroupChannelStatusCount(std::vector<media::GroupChannelStatusOutput>& out, std::int64_t groupID,
                                        std::int64_t level, const std::string& username) {
  Builder b;
  b.Add("SELECT ch.status, COUNT(ch.status) as count FROM channels as ch "
        "left JOIN group_with_channels as gc on gc.channel_id = ch.id");
  if (level > 2)
    b.Add(" left join user_channels as uc on uc.cid = gc.channel_id "
          "left join group_shares as gs on gs.group_id = gc.group_id and gs.username = uc.username");
  b.Cond("gc.group_id != 0");
  if (groupID != 1) b.Cond("gc.group_id = ?", groupID);
  if (level > 2) b.Cond("gs.username = ?", username);
  b.Add(" GROUP BY ch.status ORDER BY ch.status");
  auto r = b.Run(db_);
  if (!r) return std::unexpected(r.error());
  std::vector<media::GroupChannelStatusOutput> rows(r->rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& v = r->rows[i];
    if (v.size() < 2) return orm::Fail(orm::Errc::kDatabase, "devicedb: short status count row");
    orm::Status st = orm::detail::ScanBool(v[0], rows[i].Status);
    if (st) st = orm::detail::ScanInt(v[1], rows[i].Count);
    if (!st) return st;
  }
  out = std::move(rows);
  return {};
}

// ---------- shares ----------

orm::Status DB::AddGroupShare(std::vector<GroupShare>& shares) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    for (auto& s : shares)
      if (auto st = FindOrInsert(tx, s, {orm::Where("group_id = ? AND username = ?", s.GroupID, s.UserName)}); !st)
        return st;
    return {};
  });
}

orm::Status DB::DelGroupShare(const std::vector<GroupShare>& shares) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    for (const auto& s : shares)
      if (auto st = Done(orm::Raw(tx, "DELETE FROM group_shares WHERE group_id = ? AND username = ?", s.GroupID,
                                  s.UserName));
          !st)
        return st;
    return {};
  });
}

orm::Status DB::DelGroupShareByUserName(const std::string& username) {
  return Done(orm::Raw(db_, "DELETE FROM group_shares WHERE username = ?", username));
}

orm::Result<std::int64_t> DB::FindGroupShareList(std::vector<GroupShare>& out, const media::FindGroupShareInput& in) {
  return orm::Find(db_, out, in.PagerFilter, {orm::Order("created_at desc")});
}

orm::Result<std::int64_t> DB::FindShareGroupUser(const media::FindShareGroupUser& in, std::vector<GroupShare>& out) {
  return Engine::Find(out, {orm::Where("group_id = ?", in.GroupID)});
}

// The share edit changes nothing the table holds: the first share of the group is read with a
// row lock, changed and saved under the key it was read with.
orm::Status DB::UpdateGroupShare(GroupShare& s, std::int64_t groupID, const std::function<void(GroupShare&)>& change) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    Builder read;
    read.Add("SELECT * FROM group_shares WHERE group_id = ? ORDER BY username LIMIT 1", groupID);
    if (tx.dialect() == orm::Dialect::kPostgres) read.Add(" FOR UPDATE");
    std::vector<GroupShare> found;
    if (auto st = detail::ScanAll(read.Run(tx), found); !st) return st;
    if (found.empty()) return std::unexpected(orm::ErrRecordNotFound);
    s = found.front();
    const GroupShare key = s;
    if (change) change(s);
    s.BeforeUpdate();
    return Done(orm::Raw(tx,
                         "UPDATE group_shares SET created_at = ?, updated_at = ?, group_id = ?, username = ? "
                         "WHERE group_id = ? AND username = ?",
                         s.CreatedAt, s.UpdatedAt, s.GroupID, s.UserName, key.GroupID, key.UserName));
  });
}

// ---------- channel grants ----------

orm::Status DB::CreatUserChannel(std::vector<UserChannel>& grants) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    for (auto& g : grants)
      if (auto st = FindOrInsert(tx, g, {orm::Where("username = ? AND cid = ?", g.UserName, g.CID)}); !st) return st;
    return {};
  });
}

orm::Status DB::DelUserChannelByUserName(const std::string& username) {
  return Done(orm::Raw(db_, "DELETE FROM user_channels WHERE username = ?", username));
}

orm::Status DB::DelUserChannelByUserNameAndCIDs(const std::string& username, const std::vector<std::string>& cids) {
  if (cids.empty()) return {};
  return Done(orm::Raw(db_, "DELETE FROM user_channels WHERE username = ? AND cid IN (?)", username, cids));
}

orm::Result<std::vector<std::string>> DB::FindUserChannelByUsername(const std::string& username) {
  return detail::Texts(orm::Raw(db_, "SELECT cid FROM user_channels WHERE username = ?", username));
}

}  // namespace devicedb
