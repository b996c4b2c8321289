// The channel grouping tree, its shares with users and the per-user channel grants.
#include <algorithm>
#include <charconv>

#include "internal/core/media/store/devicedb/db.h"
#include "internal/core/media/store/devicedb/stmt.h"
#include "lib/pkg/orm/schema.h"
#include "lib/pkg/web/grant_sql.h"

namespace devicedb {

using media::Group;
using media::GroupShare;
using media::UserChannel;
using detail::Builder;
using detail::Done;

namespace {

// Reads the row matching opts or inserts rec; every statement on the transaction.
template <orm::Tabler T>
orm::Status FindOrInsert(orm::Executor& tx, T& rec, const orm::Options& opts) {
  // Only the not-found error leads on to the insert. Success and every other failure return at
  // once, so a failed read is not taken for a missing row.
  auto found = orm::FirstWithContext({}, tx, rec, opts);
  if (found || !(found.error() == orm::ErrRecordNotFound)) return found;
  return orm::detail::Insert({}, tx, orm::TableOf<T>(), &rec, orm::Loc::current());
}

}  // namespace

// Both tables are keyed by a pair of columns, and the two migrations share a transaction, so a
// failure in the second does not leave the first one done alone.
orm::Status DB::MigrateGroups() {
  return db_.Transaction({}, [](orm::Executor& tx) -> orm::Status {
    if (auto st = orm::MigrateKeyed(tx, orm::TableOf<GroupShare>(), {"group_id", "username"}); !st) return st;
    return orm::MigrateKeyed(tx, orm::TableOf<UserChannel>(), {"username", "cid"});
  });
}

orm::Status DB::SyncGroupSequence() {
  // The sequence exists on PostgreSQL only; on SQLite there is nothing to move.
  if (db_.dialect() != orm::Dialect::kPostgres) return {};
  // The next generated id becomes the highest one plus one: with ids 1, 2 and 40 stored, the next
  // insert gets 41. On an empty table MAX is NULL, which GREATEST skips, so the sequence is set to
  // 1.
  return Done(orm::Raw(db_, "SELECT setval(pg_get_serial_sequence('groups', 'id'), (SELECT GREATEST(MAX(id), 1) FROM \"groups\"))"));
}

// ---------- groups ----------

orm::Status DB::AddGroup(Group& g) {
  // Has to be read before the insert, which fills in a generated id; afterwards the two cases look
  // alike.
  const bool ownID = g.ID != 0;
  if (auto st = InsertOne(g); !st) return st;
  return ownID ? SyncGroupSequence() : orm::Status{};
}

orm::Result<bool> DB::FirstOrCreate(Group& g) {
  auto r = Engine::FirstOrCreate(g);
  // The id is looked at after the insert here, so the sequence is synced whether the caller or the
  // database chose it.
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
  // from_chars stops at the first character that is not a digit, so the check on end refuses
  // "12a", while ec covers " 12", "+12" and numbers too large for 64 bits.
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::unexpected(orm::ErrRecordNotFound);
  return orm::UpdateWithContext<Group>({}, db_, g, change, {orm::Where("id=?", n)});
}

orm::Status DB::DelGroupByIDs(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  // Removes the group rows alone: channel links and child groups stay. DelGroupsWithChannels takes
  // the links along.
  return Done(orm::Raw(db_, "DELETE FROM \"groups\" WHERE id in (?)", ids));
}

orm::Status DB::FindGroupByPID(std::vector<Group>& out, std::int64_t pid, const std::string& username,
                               std::int64_t level) {
  // Above level 1 the user sees only the children shared with them by a share that is still live.
  // The conditions on gs drop the rows for which the left join found no share. Level 1 and below
  // see every child.
  if (level > 1)
    return detail::ScanAll(orm::Raw(db_,
                                    "SELECT \"groups\".* FROM \"groups\" left join group_shares as gs on gs.group_id = "
                                    "\"groups\".id WHERE \"groups\".pid = ? AND gs.username = ? AND "
                                    WEB_SQL_SHARE_LIVE("gs"),
                                    pid, username, web::ShareNow()),
                           out);
  return detail::ScanAll(orm::Raw(db_, "SELECT * FROM \"groups\" WHERE pid = ?", pid), out);
}

// The subtree walk uses UNION, not UNION ALL, so that a cycle of parents ends it.
orm::Status DB::FindGroupByPidWithChildren(std::vector<Group>& out, std::int64_t id) {
  // The starting group is part of the result: with group 2 under 1 and group 3 under 2, asking for
  // 1 returns all three. An unknown id returns nothing.
  Builder b;
  b.Add(orm::Sql("WITH RECURSIVE sub_tree AS (SELECT * FROM \"groups\" WHERE id = ? UNION SELECT g.* FROM \"groups\" g "
                 "INNER JOIN sub_tree st ON g.pid = st.id) SELECT * FROM sub_tree;"),
        id);
  return detail::ScanAll(b.Run(db_), out);
}

orm::Status DB::CheckChannelInGroup(std::vector<Group>& out, std::int64_t groupID, const std::vector<std::int64_t>& ids) {
  // Clearing out keeps rows from an earlier call from being read as matches.
  if (ids.empty()) return out.clear(), orm::Status{};
  // The ids filter the finished subtree and not the walk, so group 3 is found below 1 even when
  // its parent 2 is not in ids. groupID itself counts as inside. An id absent from out is either
  // unknown or outside the subtree.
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
  // Cleared up front and filled only after every row has been read, so out is empty after any
  // failure.
  out.clear();
  if (groupIDs.empty()) return {};
  Builder b;
  // The status comes from the channel's device, whereas GroupChannelStatusCount uses the channel's
  // own. The scans below read the columns by position, so a change to this list has to be matched
  // there.
  b.Add("SELECT gc.id, gc.custom_id, gc.group_id, gc.channel_id, gc.device_id, d.status, c.name "
        "FROM group_with_channels as gc left join channels as c on gc.channel_id = c.id "
        "left join devices as d on c.device_id = d.id");
  // Above level 2 a link is listed only if the user holds a live grant for its channel; the
  // condition on uc.username removes the links that the left join leaves without one. Lower levels
  // see every link of the groups.
  if (level > 2) b.Add(" left join user_channels as uc on uc.cid = c.id");
  b.Cond("gc.group_id in (?)", groupIDs);
  if (level > 2) {
    // One clock reading serves both placeholders, so the whole condition is judged at the same
    // moment.
    const auto now = web::ShareNow();
    b.Cond("uc.username = ? AND " WEB_SQL_GRANT_LIVE, username, now, now);
  }
  b.Add(" ORDER BY gc.id");
  auto r = b.Run(db_);
  if (!r) return std::unexpected(r.error());
  std::vector<media::GetGroupShareOutput> rows(r->rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& v = r->rows[i];
    auto& o = rows[i];
    if (v.size() < 7) return orm::Fail(orm::Errc::kDatabase, "devicedb: short group channel row");
    // Each later scan runs only while st is good, so the first failure is the one returned.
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
  // The share is joined on the grant's own user, so the one condition on gs.username binds both. A
  // channel counts only if the user has a grant for it and a live share of the group that links
  // it.
  if (level > 2)
    b.Add(" left join user_channels as uc on uc.cid = gc.channel_id "
          "left join group_shares as gs on gs.group_id = gc.group_id and gs.username = uc.username");
  // Drops the channels without a link too: their group_id is NULL, and a comparison with NULL is
  // not true.
  b.Cond("gc.group_id != 0");
  // Group 1 gets no filter and so covers the links of all groups. A channel linked to groups 2 and
  // 3 is then counted twice, once for each link.
  if (groupID != 1) b.Cond("gc.group_id = ?", groupID);
  if (level > 2) b.Cond("gs.username = ? AND " WEB_SQL_SHARE_LIVE("gs"), username, web::ShareNow());
  // A status that no channel has yields no row, not a row with zero.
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
  // All shares are stored or none. One that exists already stays as stored, its expire_time
  // included, so sharing again does not extend it.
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
  // The user's rows in user_channels stay; DelUserChannelByUserName removes those.
  return Done(orm::Raw(db_, "DELETE FROM group_shares WHERE username = ?", username));
}

orm::Result<std::int64_t> DB::FindGroupShareList(std::vector<GroupShare>& out, const media::FindGroupShareInput& in) {
  // Both filters are optional, and without them the listing covers every share. The moment for the
  // live check comes from the caller, not from the clock.
  orm::Options opts{orm::Order("created_at desc")};
  if (in.Username) opts.push_back(orm::Where("username = ?", *in.Username));
  if (in.LiveAt) opts.push_back(orm::Where(WEB_SQL_SHARE_LIVE("group_shares"), *in.LiveAt));
  return orm::Find(db_, out, in.PagerFilter, opts);
}

orm::Result<std::int64_t> DB::FindShareGroupUser(const media::FindShareGroupUser& in, std::vector<GroupShare>& out) {
  // No live condition here, so expired shares are returned as well.
  return Engine::Find(out, {orm::Where("group_id = ?", in.GroupID)});
}

// A share is addressed by its key; the edit is a locked read, the change and a save under
// the key it was read with.
orm::Status DB::UpdateGroupShare(GroupShare& s, std::int64_t groupID, const std::string& username,
                                 const std::function<void(GroupShare&)>& change) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    Builder read;
    read.Add("SELECT * FROM group_shares WHERE group_id = ? AND username = ?", groupID, username);
    // The row lock stops a concurrent edit from changing the share between this read and the
    // UPDATE. SQLite has no such clause.
    if (tx.dialect() == orm::Dialect::kPostgres) read.Add(" FOR UPDATE");
    std::vector<GroupShare> found;
    if (auto st = detail::ScanAll(read.Run(tx), found); !st) return st;
    if (found.empty()) return std::unexpected(orm::ErrRecordNotFound);
    s = found.front();
    // Copied before change runs, because change may alter the key itself. When a share moves from
    // group 5 to 6, the UPDATE still has to find the row under 5.
    const GroupShare key = s;
    if (change) change(s);
    // Called by hand because the save below is a raw statement, and before it so that its result
    // is what gets written.
    s.BeforeUpdate();
    return Done(orm::Raw(tx,
                         "UPDATE group_shares SET created_at = ?, updated_at = ?, group_id = ?, username = ?, "
                         "expire_time = ? WHERE group_id = ? AND username = ?",
                         s.CreatedAt, s.UpdatedAt, s.GroupID, s.UserName, s.ExpireTime, key.GroupID, key.UserName));
  });
}

// ---------- multi-step changes, one transaction each ----------

namespace {

// Bound values per IN list: well inside both engines' limits.
constexpr std::size_t kInBatch = 500;

// Calls f on consecutive slices: 1200 values give slices of 500, 500 and 200, and an empty list
// never calls f. The first failure ends the loop, and the slices already done are undone only if
// the caller runs the whole in one transaction.
template <class T, class F>
orm::Status InBatches(const std::vector<T>& all, F f) {
  for (std::size_t at = 0; at < all.size(); at += kInBatch) {
    std::vector<T> part(all.begin() + at, all.begin() + std::min(all.size(), at + kInBatch));
    if (auto st = f(part); !st) return st;
  }
  return {};
}

// (channel id, device id) of every link of the groups.
orm::Status LinkedChannels(orm::Executor& tx, const std::vector<std::int64_t>& groupIDs,
                           std::vector<std::pair<std::string, std::string>>& out) {
  // Rows are appended to out, ordered by id within each batch. A channel linked by two of the
  // groups appears twice, which ApplyGroupShare tolerates: the second grant is found instead of
  // inserted, and a repeated id in a DELETE changes nothing.
  return InBatches(groupIDs, [&](const std::vector<std::int64_t>& ids) -> orm::Status {
    auto r = orm::Raw(tx, "SELECT channel_id, device_id FROM group_with_channels WHERE group_id in (?) ORDER BY id", ids);
    if (!r) return std::unexpected(r.error());
    for (const auto& row : r->rows) {
      std::pair<std::string, std::string> p;
      if (row.size() < 2) return orm::Fail(orm::Errc::kDatabase, "devicedb: short channel link row");
      orm::Status st = orm::detail::ScanText(row[0], p.first);
      if (st) st = orm::detail::ScanText(row[1], p.second);
      if (!st) return st;
      out.push_back(std::move(p));
    }
    return {};
  });
}

}  // namespace

orm::Status DB::DelGroupsWithChannels(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    // Groups and links go in the same transaction, so no link outlives its group because of a
    // failure halfway. Only the ids given are removed, so the descendants have to be among them if
    // a whole subtree is to go.
    return InBatches(ids, [&](const std::vector<std::int64_t>& part) -> orm::Status {
      if (auto st = Done(orm::Raw(tx, "DELETE FROM \"groups\" WHERE id in (?)", part)); !st) return st;
      return Done(orm::Raw(tx, "DELETE FROM group_with_channels WHERE group_id in (?)", part));
    });
  });
}

orm::Status DB::ReplaceGroupChannels(std::int64_t groupID, const std::vector<std::string>& channelIDs,
                                     std::vector<media::GroupWithChannel>& out) {
  // Built aside and moved to out only after the transaction has succeeded, so the caller's list is
  // untouched on failure.
  std::vector<media::GroupWithChannel> links;
  auto st = db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    links.clear();
    links.reserve(channelIDs.size());
    const orm::Time now = orm::Now();
    for (const auto& id : channelIDs) {
      media::Channel ch;
      // Every channel is read before the old links are deleted. One unknown id ends the
      // transaction with the read's error, and the group keeps the links it had. An empty list
      // passes straight through and leaves the group without links.
      if (auto r = orm::FirstWithContext({}, tx, ch, {orm::Where("id=?", id)}); !r) return r;
      media::GroupWithChannel l;
      l.CreatedAt = l.UpdatedAt = now;
      l.GroupID = groupID;
      l.ChannelID = ch.ID;
      l.DeviceID = ch.DeviceID;
      l.Name = ch.Name;
      l.Status = ch.Status;
      links.push_back(std::move(l));
    }
    if (auto r = Done(orm::Raw(tx, "DELETE FROM group_with_channels WHERE group_id = ?", groupID)); !r) return r;
    for (const auto& l : links) {
      media::GroupWithChannel row = l;  // the reply keeps id 0
      if (auto r = orm::detail::Insert({}, tx, orm::TableOf<media::GroupWithChannel>(), &row, orm::Loc::current()); !r)
        return r;
    }
    return {};
  });
  if (st) out = std::move(links);
  return st;
}

orm::Status DB::ApplyGroupShare(bool share, std::vector<GroupShare>& shares, const std::vector<std::int64_t>& groupIDs,
                                const std::string& username) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    for (auto& s : shares) {
      // The same list serves both directions: share decides whether each pair is stored or
      // removed.
      auto st = share ? FindOrInsert(tx, s, {orm::Where("group_id = ? AND username = ?", s.GroupID, s.UserName)})
                      : Done(orm::Raw(tx, "DELETE FROM group_shares WHERE group_id = ? AND username = ?", s.GroupID,
                                      s.UserName));
      if (!st) return st;
    }
    std::vector<std::pair<std::string, std::string>> linked;
    // The grants follow groupIDs and username, while each share carries its own group and user.
    // Nothing here ties the two together, so the caller has to pass matching values.
    if (auto st = LinkedChannels(tx, groupIDs, linked); !st) return st;
    if (share) {
      for (const auto& [cid, did] : linked) {
        UserChannel g{username, cid, did};
        // A channel the user already holds, perhaps through another group, keeps its existing
        // grant.
        if (auto st = FindOrInsert(tx, g, {orm::Where("username = ? AND cid = ?", g.UserName, g.CID)}); !st) return st;
      }
      return {};
    }
    std::vector<std::string> cids;
    cids.reserve(linked.size());
    for (auto& l : linked) cids.push_back(std::move(l.first));
    // Split again because the number of channels is not bounded by the number of groups: one group
    // may link thousands. Each statement binds at most 501 values, the username and 500 ids.
    return InBatches(cids, [&](const std::vector<std::string>& part) -> orm::Status {
      return Done(orm::Raw(tx, "DELETE FROM user_channels WHERE username = ? AND cid IN (?)", username, part));
    });
  });
}

orm::Status DB::ReplaceUserChannels(const std::string& username, std::vector<UserChannel>& grants) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    // The delete and the inserts share a transaction, so a failure brings the old grants back. An
    // empty list leaves the user with none.
    if (auto st = Done(orm::Raw(tx, "DELETE FROM user_channels WHERE username = ?", username)); !st) return st;
    // Each grant is stored under its own UserName, not the username parameter, so the caller has
    // to fill it in. A channel listed twice is inserted once, as the second pass finds the first
    // row.
    for (auto& g : grants)
      if (auto st = FindOrInsert(tx, g, {orm::Where("username = ? AND cid = ?", g.UserName, g.CID)}); !st) return st;
    return {};
  });
}

orm::Status DB::GroupChannelStatusCounts(std::vector<media::GroupChannelStatusOutput>& out,
                                         const std::vector<std::int64_t>& groupIDs, std::int64_t level,
                                         const std::string& username) {
  // Collects the rows of all batches; out is replaced only when every batch has succeeded.
  std::vector<media::GroupChannelStatusOutput> rows;
  auto st = InBatches(groupIDs, [&](const std::vector<std::int64_t>& ids) -> orm::Status {
    // Driven by the groups' links (their index), not by every channel: the conditions on the
    // joined rows make each join an inner one anyway.
    Builder b;
    b.Add("SELECT gc.group_id, ch.status, COUNT(ch.status) as count FROM group_with_channels as gc "
          "JOIN channels as ch on ch.id = gc.channel_id");
    // These joins come before the group condition in the text, so their two values are bound ahead
    // of the ids. As above, the user needs both the channel's grant and a live share of the group.
    if (level > 2)
      b.Add(" JOIN user_channels as uc on uc.cid = gc.channel_id AND uc.username = ?"
            " JOIN group_shares as gs on gs.group_id = gc.group_id AND gs.username = uc.username AND "
            WEB_SQL_SHARE_LIVE("gs"),
            username, web::ShareNow());
    // Group 1 has no special meaning here and gets only its own links, unlike in
    // GroupChannelStatusCount. A group id that fell into two batches would return its rows twice,
    // so the ids should be distinct.
    b.Cond("gc.group_id in (?)", ids);
    b.Add(" GROUP BY gc.group_id, ch.status ORDER BY gc.group_id, ch.status");
    auto r = b.Run(db_);
    if (!r) return std::unexpected(r.error());
    for (const auto& v : r->rows) {
      if (v.size() < 3) return orm::Fail(orm::Errc::kDatabase, "devicedb: short status count row");
      media::GroupChannelStatusOutput o;
      orm::Status s = orm::detail::ScanInt(v[0], o.GroupID);
      if (s) s = orm::detail::ScanBool(v[1], o.Status);
      if (s) s = orm::detail::ScanInt(v[2], o.Count);
      if (!s) return s;
      rows.push_back(o);
    }
    return {};
  });
  if (st) out = std::move(rows);
  return st;
}

// ---------- channel grants ----------

orm::Status DB::CreatUserChannel(std::vector<UserChannel>& grants) {
  // All grants are stored or none, and those the user already has are kept, so unlike
  // ReplaceUserChannels this only adds.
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
  // An empty list deletes nothing; it does not stand for all of the user's channels.
  if (cids.empty()) return {};
  return Done(orm::Raw(db_, "DELETE FROM user_channels WHERE username = ? AND cid IN (?)", username, cids));
}

orm::Result<std::vector<std::string>> DB::FindUserChannelByUsername(const std::string& username) {
  // Lists the stored grants without the live condition that FindUserGrants applies.
  return detail::Texts(orm::Raw(db_, "SELECT cid FROM user_channels WHERE username = ?", username));
}

orm::Result<std::vector<UserChannel>> DB::FindUserGrants(const std::string& username, std::int64_t now,
                                                         std::int64_t& nextExpiry) {
  // Both statements use the caller's now, so the grants and the next expiry are judged at the same
  // moment.
  std::vector<UserChannel> out;
  if (auto st = orm::AppendRows(
          orm::Raw(db_, "SELECT uc.* FROM user_channels AS uc WHERE uc.username = ? AND " WEB_SQL_GRANT_LIVE, username,
                   now, now),
          out);
      !st)
    return std::unexpected(st.error());
  // The earliest expiry still ahead: with now at 100 and shares ending at 50, 150 and 300 it is
  // 150. When none lies ahead, MIN is NULL and the result is 0, which the caller has to read as no
  // coming expiry.
  auto next = orm::Raw(db_, "SELECT COALESCE(MIN(expire_time), 0) FROM group_shares WHERE username = ? AND expire_time > ?",
                       username, now);
  auto n = detail::Single(next);
  if (!n) return std::unexpected(n.error());
  // Set only once both queries have succeeded; on an error the caller's value is unchanged.
  nextExpiry = *n;
  return out;
}

}  // namespace devicedb
