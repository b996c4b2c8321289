/*
 * Keeps superior platforms and the channels shared with each in two tables, mostly through raw SQL
 * with bound values. New share rows come from InsertShare, which copies the channel's data from
 * the device core's table, whether the request was to share or to set a custom id. Withdrawing and
 * sharing again only flip enable on the existing row; rows are deleted by platform or by device.
 * AutoMigrate has to have set up the tables first, because the key it puts on the channel and
 * platform pair keeps each share row unique.
 */
#include "internal/core/cascade/store/cascadedb/db.h"

namespace cascadedb {

using cascade::app::Cascade;
using cascade::app::CascadeWithChannels;

namespace {

// The columns of the device core's channel that a share row copies.
struct channel {
  std::string ID, Name, DeviceID, BID;
  std::string TableName() const { return "channels"; }
};

// Keeps the error and drops the rows. A statement that matched nothing counts as success, so
// deleting something absent is no failure.
orm::Status Done(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

orm::Result<std::int64_t> Single(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  std::int64_t n = 0;
  // A count gives a row even for an empty table, so no row here is reported as a database error
  // and not as 0.
  if (r->rows.empty() || r->rows[0].empty()) return orm::Fail(orm::Errc::kDatabase, "count returned no row");
  if (auto st = orm::detail::ScanInt(r->rows[0][0], n); !st) return std::unexpected(st.error());
  return n;
}

// A new shared row for the channel, filled from the channel's own row; read back into row.
orm::Status InsertShare(orm::Executor& ex, CascadeWithChannels& row, const std::string& channelID,
                        const std::string& cascadeID, const std::string* customID) {
  channel ch;
  // An unknown channel ends here with not-found, before anything is written.
  if (auto st = orm::FirstWithContext({}, ex, ch, {orm::Where("id = ?", channelID)}); !st) return st;
  // The whole record is replaced. A null customID takes the channel's bid, while a pointer is used
  // as it is, even when it points to an empty string.
  row = CascadeWithChannels{.Enable = true,
                            .ChannelID = channelID,
                            .CascadeID = cascadeID,
                            .CustomID = customID ? *customID : ch.BID,
                            .DeviceID = ch.DeviceID,
                            .BID = ch.BID};
  // Runs on the executor passed in, so within AddChannelByCascade the insert belongs to that
  // transaction.
  return orm::detail::Insert({}, ex, orm::TableOf<CascadeWithChannels>(), &row, orm::Loc::current());
}

}  // namespace
}  // namespace cascadedb

OMB_REFLECT(cascadedb::channel, OMB_FIELD(cascadedb::channel, ID, "ID", R"(gorm:"column:id;primaryKey")"),
            OMB_FIELD(cascadedb::channel, Name, "Name", R"(gorm:"column:name")"),
            OMB_FIELD(cascadedb::channel, DeviceID, "DeviceID", R"(gorm:"column:device_id")"),
            OMB_FIELD(cascadedb::channel, BID, "BID", R"(gorm:"column:bid")"));

namespace cascadedb {

orm::Status DB::AutoMigrate(bool migrate) {
  if (!migrate) return {};
  if (auto st = orm::Migrate(db_, orm::TableOf<Cascade>()); !st) return st;
  // The key on the pair lets the database refuse a second row for the same channel and platform.
  return orm::MigrateKeyed(db_, orm::TableOf<CascadeWithChannels>(), {"channel_id", "cascade_id"});
}

orm::Status DB::AddCascade(Cascade& c) { return InsertOne(c); }

orm::Status DB::AddChannelByCascade(const cascade::app::EditChannelByCascadeInput& in,
                                    std::vector<CascadeWithChannels>& out, const std::string& cascadeID) {
  // An error for one id undoes the whole batch: with c1 and an unknown channel, c1 is not shared
  // either. The rollback does not reach out, so its contents count only on success.
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    for (const auto& id : in.ChannelIDs) {
      // A row of the pair (the key allows one) is shared again, keeping its custom id.
      auto again = orm::Raw(tx,
                            "UPDATE cascade_with_channels SET enable = ? WHERE channel_id = ? AND cascade_id = ? "
                            "RETURNING *",
                            true, id, cascadeID);
      if (!again) return std::unexpected(again.error());
      // The returned row shows that the pair already existed, without a separate lookup. For the
      // list c1, c1 the first pass inserts and the second lands here.
      if (!again->rows.empty()) {
        if (auto st = orm::AppendRows(again, out); !st) return st;
        continue;
      }
      CascadeWithChannels row;
      if (auto st = InsertShare(tx, row, id, cascadeID, nullptr); !st) return st;
      out.push_back(std::move(row));
    }
    return {};
  });
}

orm::Result<cascade::app::ShareCount> DB::CountCascadeWithChannels(const std::string& cascadeID,
                                                                  const std::string& channelID) {
  CascadeWithChannels row;
  // This read supplies the custom id and the not-found error; the count below alone would give 0
  // for a missing pair.
  if (auto st = orm::FirstWithContext({}, db_, row, {orm::Where("cascade_id = ? AND channel_id = ?", cascadeID, channelID)});
      !st)
    return std::unexpected(st.error());
  auto n = Single(orm::Raw(db_, "SELECT count(*) FROM cascade_with_channels WHERE cascade_id = ? AND channel_id = ?",
                           cascadeID, channelID));
  if (!n) return std::unexpected(n.error());
  return cascade::app::ShareCount{row.CustomID, *n};
}

orm::Status DB::DelCachesByCascade(const std::string& cascadeID) {
  return Done(orm::Raw(db_, "DELETE FROM cascade_with_channels WHERE cascade_id = ?", cascadeID));
}

orm::Status DB::DelChannelByCascadeID(const std::string& cascadeID) { return DelCachesByCascade(cascadeID); }

orm::Status DB::DelCascade(const std::string& cascadeID) {
  return Done(orm::Raw(db_, "DELETE FROM cascades WHERE server_id = ?", cascadeID));
}

orm::Status DB::DelChannelByCascade(const cascade::app::EditChannelByCascadeInput& in, const std::string& cascadeID) {
  // An empty list matches nothing, so no statement is sent.
  if (in.ChannelIDs.empty()) return {};
  return Done(orm::Raw(db_, "UPDATE cascade_with_channels SET enable = ? WHERE cascade_id = ? AND channel_id IN (?)",
                       false, cascadeID, in.ChannelIDs));
}

orm::Status DB::DelChannelByDeviceID(std::vector<CascadeWithChannels>& out, const std::string& deviceID) {
  // Deleting and returning in one statement means that out holds exactly the rows that were
  // removed.
  return orm::AppendRows(orm::Raw(db_, "DELETE FROM cascade_with_channels WHERE device_id = ? RETURNING *", deviceID), out);
}

orm::Result<std::int64_t> DB::EditCustomIDForChannel(const cascade::app::EditCustomIDForChannelInput& in) {
  auto n = CountCascadeWithChannels(in.CascadeID, in.ChannelID);
  if (n) {
    // Leaves enable alone, so renaming a withdrawn channel does not share it again.
    auto r = orm::Raw(db_,
                      "UPDATE cascade_with_channels SET custom_id = ?, updated_at = ? WHERE cascade_id = ? AND "
                      "channel_id = ?",
                      in.CustomID, orm::Now(), in.CascadeID, in.ChannelID);
    if (!r) return std::unexpected(r.error());
    return n->N;
  }
  // Only a missing row leads to an insert. Any other failure is returned, since it does not show
  // that the pair is absent.
  if (!(n.error() == orm::ErrRecordNotFound)) return std::unexpected(n.error());
  // The row made here is shared whatever the input's enable says.
  CascadeWithChannels row;
  if (auto st = InsertShare(db_, row, in.ChannelID, in.CascadeID, &in.CustomID); !st) return std::unexpected(st.error());
  return 1;
}

orm::Status DB::FindAllChannels(std::vector<CascadeWithChannels>& out) {
  return orm::AppendRows(orm::Raw(db_, "SELECT * FROM cascade_with_channels"), out);
}

orm::Status DB::FindAllChannelsByCascadeID(std::vector<CascadeWithChannels>& out, const std::string& cascadeID) {
  return orm::AppendRows(orm::Raw(db_, "SELECT * FROM cascade_with_channels WHERE cascade_id = ?", cascadeID), out);
}

orm::Result<std::int64_t> DB::FindCascade(std::vector<Cascade>& out) {
  auto total = Single(orm::Raw(db_, "SELECT count(*) FROM cascades"));
  // On an error or an empty table the second query is skipped and out stays untouched.
  if (!total || *total == 0) return total;
  if (auto st = orm::AppendRows(orm::Raw(db_, "SELECT * FROM cascades ORDER BY server_id DESC"), out); !st)
    return std::unexpected(st.error());
  return total;
}

orm::Result<std::int64_t> DB::FindChannelsByCascade(std::vector<cascade::app::FindChannelsByCascadeOutput>& out,
                                                    const cascade::app::FindChannelsByCascadeInput& in) {
  auto total = Single(orm::Raw(db_, "SELECT count(*) FROM channels"));
  if (!total) return total;
  // The share rows are narrowed to the platform before the join. A condition on b after it would
  // drop the channels that have no share row. With at most one share row per pair, the join does
  // not repeat a channel, so the total above fits the pages.
  auto rows = orm::Raw(db_,
                       "WITH cchannels AS (SELECT * FROM cascade_with_channels WHERE cascade_id = ?) "
                       "SELECT a.id, a.name, a.device_id, a.bid, a.protocol, b.cascade_id, b.custom_id, b.enable "
                       "FROM channels a LEFT JOIN cchannels b ON a.id = b.channel_id "
                       "ORDER BY a.id ASC LIMIT ? OFFSET ?",
                       in.CascadeID, in.PagerFilter.Limit(), in.PagerFilter.Offset());
  if (auto st = orm::AppendRows(rows, out); !st) return std::unexpected(st.error());
  return total;
}

orm::Status DB::FindNonGBChannels(const std::vector<std::string>& ids, std::vector<cascade::app::ChannelKind>& out) {
  if (ids.empty()) return {};
  // Unknown ids and GB28181 channels are both missing from out, so an absent id does not tell
  // which it was. A NULL protocol is left out too, as the comparison is not true for it.
  return orm::AppendRows(
      orm::Raw(db_, "SELECT id, protocol FROM channels WHERE id IN (?) AND protocol <> ?", ids, "GB28181"), out);
}

orm::Status DB::UpdateCascade(Cascade& out, const std::string& cascadeID, const std::function<void(Cascade&)>& edit) {
  // The row is written back by its key: an edit that changed the key would write nothing.
  return orm::UpdateWithContext<Cascade>(
      {}, db_, out,
      [&](Cascade& c) {
        // An empty function is skipped, because calling one would throw.
        if (edit) edit(c);
        // Must come after the edit: one that sets ServerID to other on platform a still writes
        // back row a.
        c.ServerID = cascadeID;
      },
      {orm::Where("server_id = ?", cascadeID)});
}

orm::Status DB::GetCascade(Cascade& out, const std::string& cascadeID) {
  return orm::FirstWithContext({}, db_, out, {orm::Where("server_id = ?", cascadeID)});
}

}  // namespace cascadedb
