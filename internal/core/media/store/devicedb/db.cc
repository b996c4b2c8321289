#include "internal/core/media/store/devicedb/db.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "internal/core/media/store/devicedb/stmt.h"
#include "lib/pkg/orm/context.h"
#include "lib/pkg/orm/schema.h"
#include "lib/pkg/web/grant_sql.h"

namespace devicedb {

using media::Channel;
using media::Device;
using detail::Builder;
using detail::Done;

namespace {

orm::Page PageOf(const web::PagerFilter& p) { return orm::Page{p.Limit(), p.Offset()}; }

orm::QueryOption LockRow() {
  return [](orm::Query& q) { q.ForUpdate(); };
}

// INSERT of every column, or, when the id is taken, an UPDATE of every column but the id and
// the creation time (which stays as first stored). Empty values of defaulted columns write
// the default, as an insert does. Many rows go in one statement; their ids must differ.
orm::Stmt UpsertChannels(const std::vector<Channel*>& rows) {
  const orm::TableInfo& t = orm::TableOf<Channel>();
  static const std::string cols = [&t] {
    std::string out;
    for (const auto& col : t.columns) out += (out.empty() ? "" : ",") + orm::sql::Quote(col.name);
    return out;
  }();
  static const std::string set = [&t] {
    std::string out;
    for (const auto& col : t.columns) {
      if (col.primary || col.name == "created_at") continue;
      out += (out.empty() ? "" : ",") + orm::sql::Quote(col.name) + "=excluded." + orm::sql::Quote(col.name);
    }
    return out;
  }();
  orm::Stmt st;
  st.args.reserve(rows.size() * t.columns.size());
  st.sql = "INSERT INTO " + orm::sql::Quote(t.name) + " (" + cols + ") VALUES ";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    st.sql += i ? ",(" : "(";
    bool first = true;
    for (const auto& col : t.columns) {
      orm::Value v = col.get(rows[i]);
      st.sql += first ? "" : ",";
      first = false;
      if (col.has_default && (v.is_null() || (v.get<std::string>() && v.get<std::string>()->empty()))) {
        st.sql += col.default_sql;  // from the record's tag
        continue;
      }
      st.sql += "?";
      st.args.push_back(orm::Arg{std::move(v), {}, false, col.secret});
    }
    st.sql += ")";
  }
  st.sql += " ON CONFLICT (\"id\") DO UPDATE SET " + set;
  return st;
}

orm::Status Upsert(orm::Executor& ex, const std::vector<Channel*>& rows) {
  for (Channel* c : rows) {
    c->BeforeUpdate();
    if (c->CreatedAt.IsZero()) c->CreatedAt = c->UpdatedAt;
  }
  return Done(ex.Exec(UpsertChannels(rows)));
}

// Rows per statement: well inside both engines' limits on bound values.
constexpr std::size_t kUpsertBatch = 400;

}  // namespace

// ---------- migration ----------

DB& DB::AutoMigrate(bool ok) {
  if (!ok) return *this;
  auto st = orm::AutoMigrate<Device, Channel, media::DeviceLog, media::Group, media::GroupWithChannel>(db_);
  if (st) st = MigrateGroups();
  if (st) st = MigrateChannelSearch();
  if (!st) throw std::runtime_error("devicedb: migrate: " + st.error().message());
  return *this;
}

// On PostgreSQL a trigram index serves the channel list's name search (LIKE '%text%'); the
// planner chooses it only where it pays. SQLite keeps its scan: an FTS5 trigram table was
// measured 8 times slower than the scan for a text that most names hold.
orm::Status DB::MigrateChannelSearch() {
  if (db_.dialect() != orm::Dialect::kPostgres) return {};
  // Needs CREATE on the database when not yet there; without it the search stays a scan with
  // the same answers, so start-up goes on.
  if (!Done(orm::Raw(db_, "CREATE EXTENSION IF NOT EXISTS pg_trgm"))) return {};
  // The extension may live in a schema outside the search path (made there by someone else).
  auto where = detail::Texts(orm::Raw(db_,
                                      "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = "
                                      "e.extnamespace WHERE e.extname = 'pg_trgm'"));
  if (!where) return std::unexpected(where.error());
  if (where->empty()) return {};
  return Done(db_.Exec(orm::Stmt{"CREATE INDEX IF NOT EXISTS idx_channels_name_trgm ON channels USING gin (name " +
                                     orm::sql::Quote(where->front()) + ".gin_trgm_ops)",
                                 {}}));
}

orm::Status DB::ClearLogs(std::chrono::nanoseconds age) {
  auto before = orm::Time::FromSys(std::chrono::system_clock::now() -
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(age));
  return Done(orm::Raw(db_, "DELETE FROM device_logs WHERE created_at < ?", before));
}

std::shared_ptr<media::DeviceLogStorer> DB::DeviceLog() { return std::make_shared<devicedb::DeviceLog>(db_); }

// ---------- devices ----------

orm::Status DB::CreateDevice(Device& d) {
  d.BeforeCreate();
  auto st = InsertOne(d);
  NoteDevice(d.ID, true, false);
  return st;
}

orm::Status DB::GetDevice(Device& d, const std::string& id) {
  return orm::FirstWithContext({}, db_, d, {orm::Where("id=?", id)});
}

orm::Status DB::UpdateDevice(Device& d, const std::string& id, const DeviceChange& change) {
  bool counted = false;  // the status changed
  auto st = orm::UpdateWithContext<Device>({}, db_, d, [&](Device& row) {
    const bool before = row.Status;
    if (change) change(row);
    counted = row.Status != before;
  }, {orm::Where("id=?", id)});
  if (counted) NoteDevice(id, true, false);
  return st;
}

orm::Status DB::SaveDevice(Device& d, const std::string& id, const DeviceChange& change) {
  const orm::TableInfo& t = orm::TableOf<Device>();
  struct Note {
    DB* db;
    const std::string& id;
    ~Note() { db->NoteDevice(id, true, false); }
  } note{this, id};
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    auto found = orm::FirstWithContext({}, tx, d, {orm::Where("id=?", id), LockRow()});
    if (!found && found.error() == orm::ErrRecordNotFound) {
      if (d.ID.empty()) d.ID = id;  // never a row without its key
      if (change) change(d);
      return orm::detail::Insert({}, tx, t, &d, orm::Loc::current());
    }
    if (!found) return found;
    if (change) change(d);
    d.BeforeUpdate();
    auto save = orm::sql::Save(t, &d);
    if (!save) return std::unexpected(save.error());
    return Done(tx.Exec(*save));
  });
}

orm::Status DB::DeleteDevice(const std::string& id, const std::function<orm::Status()>& op) {
  auto done = db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    if (auto st = Done(orm::Raw(tx, "DELETE FROM devices WHERE id=?", id)); !st) return st;
    if (auto st = Done(orm::Raw(tx, "DELETE FROM channels WHERE device_id=?", id)); !st) return st;
    return op ? op() : orm::Status{};
  });
  NoteDevice(id, true, true);
  return done;
}

orm::Result<std::int64_t> DB::FindDevices(std::vector<Device>& out, const media::FindDevicesInput& in) {
  const std::string id = detail::Trim(in.ID), name = detail::Trim(in.Name);
  const std::string isPlatform = detail::Trim(in.ISPlatform), protocol = detail::Trim(in.Protocol);
  const auto now = web::ShareNow();
  auto where = [&](Builder& b) {
    if (!id.empty()) {
      if (!in.Name.empty())
        b.Cond("(devices.id LIKE ? ESCAPE '\\' OR devices.name LIKE ? ESCAPE '\\')", detail::Contains(in.ID),
               detail::Contains(in.Name));
      else
        b.Cond("devices.id LIKE ? ESCAPE '\\'", detail::Contains(in.ID));
    } else if (!name.empty()) {
      b.Cond("devices.name LIKE ? ESCAPE '\\'", detail::Contains(in.Name));
    }
    if (id.empty() && !detail::Trim(in.Status).empty()) b.Cond("devices.status=?", media::ParseBoolWord(in.Status));
    if (!isPlatform.empty()) b.Cond("devices.is_platform = ?", media::ParseBoolWord(in.ISPlatform));
    if (!protocol.empty()) b.Cond("devices.protocol = ?", detail::Upper(in.Protocol));
    // A device counts once however many of its channels the user holds.
    if (in.Level > 2) b.Cond("devices.id IN (" WEB_SQL_GRANTED_DIDS ")", in.Username, now, now);
  };
  Builder count;
  count.Add("SELECT count(*) FROM devices");
  where(count);
  auto total = detail::Single(count.Run(db_));
  if (!total || *total == 0) return total;
  Builder rows;
  rows.Add("SELECT devices.* FROM devices");
  where(rows);
  rows.Add(" ORDER BY devices.created_at DESC LIMIT ? OFFSET ?", in.PagerFilter.Limit(), in.PagerFilter.Offset());
  if (auto st = detail::ScanAll(rows.Run(db_), out); !st) return std::unexpected(st.error());
  return total;
}

// ---------- channels ----------

orm::Status DB::GetChannel(Channel& c, const std::string& id) {
  return orm::FirstWithContext({}, db_, c, {orm::Where("id=?", id)});
}

orm::Status DB::GetChannelByBID(Channel& c, const std::string& deviceID, const std::string& bid) {
  return orm::FirstWithContext({}, db_, c, {orm::Where("device_id=? AND bid=?", deviceID, bid)});
}

orm::Result<std::string> DB::GetChannelIDByBID(const std::string& deviceID, const std::string& bid) {
  auto ids = detail::Texts(orm::Raw(db_, "SELECT id FROM channels WHERE device_id = ? AND bid = ? ORDER BY id LIMIT 1",
                                    deviceID, bid));
  if (!ids) return std::unexpected(ids.error());
  return ids->empty() ? std::string() : ids->front();
}

orm::Result<std::int64_t> DB::GetCountForChannel(const std::string& deviceID) {
  return detail::Single(orm::Raw(db_, "SELECT count(*) FROM channels WHERE device_id=?", deviceID));
}

orm::Result<std::vector<std::string>> DB::FindChannelIDByDeviceID(const std::string& deviceID) {
  return detail::Texts(orm::Raw(db_, "SELECT id FROM channels WHERE device_id=?", deviceID));
}

orm::Status DB::FindChannelByIDs(std::vector<Channel>& out, const std::vector<std::string>& ids) {
  if (ids.empty()) return out.clear(), orm::Status{};
  return detail::ScanAll(orm::Raw(db_, "SELECT * FROM channels WHERE id IN (?)", ids), out);
}

orm::Status DB::UpdateChannel(Channel& c, const std::string& id, const ChannelChange& change) {
  bool counted = false;  // a counted or searched column changed
  auto st = orm::UpdateWithContext<Channel>({}, db_, c, [&](Channel& row) {
    const Channel before{.ID = row.ID, .DeviceID = row.DeviceID, .Name = row.Name, .BID = row.BID, .Status = row.Status};
    if (change) change(row);
    counted = row.ID != before.ID || row.DeviceID != before.DeviceID || row.Name != before.Name ||
              row.BID != before.BID || row.Status != before.Status;
  }, {orm::Where("id=?", id)});
  if (counted) NoteChannel(id, c.DeviceID);
  return st;
}

// One statement instead of a locked read and a save per channel: a restart sets every known
// device's channels offline at once.
orm::Status DB::UpdateChannelsStatus(const std::string& deviceID, bool status) {
  auto st = Done(orm::Raw(db_, "UPDATE channels SET status = ?, updated_at = ? WHERE device_id=?", status,
                          orm::Time::FromSys(std::chrono::system_clock::now()), deviceID));
  NoteDevice(deviceID, false, true);
  return st;
}

orm::Status DB::SaveChannel(Channel& c) {
  auto st = Upsert(db_, {&c});
  NoteChannel(c.ID, c.DeviceID);
  return st;
}

orm::Status DB::SaveChannels(std::vector<Channel>& channels) {
  if (channels.empty()) return {};
  // One statement may not name an id twice: the last record of an id wins, as it would if
  // the rows were saved one after another.
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < channels.size(); ++i) last[channels[i].ID] = i;
  std::vector<Channel*> rows;
  rows.reserve(last.size());
  for (std::size_t i = 0; i < channels.size(); ++i)
    if (last[channels[i].ID] == i) rows.push_back(&channels[i]);
  auto st = db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    for (std::size_t at = 0; at < rows.size(); at += kUpsertBatch) {
      std::vector<Channel*> batch(rows.begin() + at, rows.begin() + std::min(rows.size(), at + kUpsertBatch));
      if (auto st = Upsert(tx, batch); !st) return st;
    }
    return {};
  });
  // A catalog is one device's: its channels are read back in one statement.
  std::vector<std::string_view> devices;
  for (const Channel* c : rows)
    if (std::find(devices.begin(), devices.end(), c->DeviceID) == devices.end()) devices.push_back(c->DeviceID);
  if (devices.size() == 1) NoteDevice(std::string(devices.front()), false, true);
  else
    for (const Channel* c : rows) NoteChannel(c->ID, c->DeviceID);
  return st;
}

orm::Result<std::vector<Channel>> DB::UpdateChannelMediaTransport(const std::string& deviceID,
                                                                 const std::string& transport) {
  std::vector<Channel> out;
  auto st = db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    if (auto s = Done(orm::Raw(tx, "UPDATE channels SET transport = ? WHERE device_id=?", transport, deviceID)); !s)
      return s;
    return detail::ScanAll(orm::Raw(tx, "SELECT * FROM channels WHERE device_id=?", deviceID), out);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

orm::Status DB::UpdateChannelPTZType(const std::string& channelID, std::int64_t ptzType) {
  return Done(orm::Raw(db_, "UPDATE channels SET ptz_type = ? WHERE id=?", ptzType, channelID));
}

orm::Status DB::DeleteChannel(const std::string& deviceID, const std::vector<std::string>& keep) {
  if (deviceID.empty()) return {};
  // "$" is no identifier: an empty keep list removes every channel of the device.
  const std::vector<std::string> kept = keep.empty() ? std::vector<std::string>{"$"} : keep;
  auto r = orm::Raw(db_, "DELETE FROM channels WHERE device_id=? AND id NOT IN (?)", deviceID, kept);
  if (!r || r->affected > 0) NoteDevice(deviceID, false, true);  // a catalog that dropped nothing reads nothing
  return Done(r);
}

orm::Result<std::int64_t> DB::FindChannels(std::vector<Channel>& out, const media::FindChannelsInput& in) {
  const std::string bid = detail::Trim(in.BID), name = detail::Trim(in.Name);
  // A search by text: the kept index names the matching rows, which the database then reads
  // by key, instead of a LIKE over every row.
  const bool byBID = !bid.empty(), byName = byBID ? !in.Name.empty() : !name.empty();
  std::optional<std::vector<std::string>> hits;
  if (byBID || byName) hits = SearchIDs(byName ? in.Name : std::string(), byBID ? in.BID : std::string());
  // Rows written past the store (an import while the server runs) are not in the index: a
  // search it finds nothing for asks the table, and a hit there has the index read anew.
  const bool missed = hits && hits->empty();
  if (missed) hits.reset();
  const bool postgres = db_.dialect() == orm::Dialect::kPostgres;
  // Nothing but the text asked: the matches are the total.
  const bool onlyText = in.DeviceID.empty() && in.Protocol.empty() && detail::Trim(in.Status).empty() &&
                        in.PID.empty() && in.Level <= 2;
  const auto now = web::ShareNow();
  auto where = [&](Builder& b) {
    if (!in.DeviceID.empty()) b.Cond("channels.device_id=?", in.DeviceID);
    if (!in.Protocol.empty()) b.Cond("channels.protocol=?", detail::Upper(in.Protocol));
    if (!detail::Trim(in.Status).empty()) b.Cond("channels.status=?", media::ParseBoolWord(in.Status));
    if (hits && postgres) {
      b.Cond("channels.id = ANY(CAST(? AS text[]))", media::TextArray(*hits).DbValue());  // one value to parse
    } else if (hits) {
      b.Cond("channels.id IN (?)", *hits);
    } else if (!bid.empty()) {
      if (!in.Name.empty())
        b.Cond("(channels.bid LIKE ? ESCAPE '\\' OR channels.name LIKE ? ESCAPE '\\')", detail::Contains(in.BID),
               detail::Contains(in.Name));
      else
        b.Cond("channels.bid LIKE ? ESCAPE '\\'", detail::Contains(in.BID));
    } else if (!name.empty()) {
      b.Cond("channels.name LIKE ? ESCAPE '\\'", detail::Contains(in.Name));
    }
    if (!in.PID.empty()) b.Cond("channels.pid=?", detail::Upper(in.PID) == "ROOT" ? std::string() : in.PID);
    if (in.Level > 2)
      b.Cond("channels.id IN (" WEB_SQL_GRANTED_CIDS ")", in.UserName, now, now);
  };
  Builder count;
  count.Add("SELECT count(*) FROM channels");
  where(count);
  auto total = hits && onlyText ? orm::Result<std::int64_t>(static_cast<std::int64_t>(hits->size()))
                                : detail::Single(count.Run(db_));
  if (missed && total && *total > 0) IndexMissed();
  if (!total || *total == 0) return total;
  Builder rows;
  rows.Add("SELECT channels.* FROM channels");
  where(rows);
  rows.Add(" ORDER BY channels.id ASC LIMIT ? OFFSET ?", in.PagerFilter.Limit(), in.PagerFilter.Offset());
  if (auto st = detail::ScanAll(rows.Run(db_), out); !st) return std::unexpected(st.error());
  return total;
}

// ---------- device logs ----------

orm::Status DB::CreateLog(media::DeviceLog& entry) { return InsertOne(entry); }
// One statement for the lot (a restart's status storm writes a log per device); when it fails,
// one at a time, so that a bad entry loses only itself.
orm::Status DB::CreateLogs(std::vector<std::shared_ptr<media::DeviceLog>>& entries) {
  if (entries.size() > 1 && InsertAll(entries)) return {};
  return media::Storer::CreateLogs(entries);
}

orm::Result<std::int64_t> DB::FindLogs2(const conc::Context& ctx, std::vector<media::DeviceLog>& out,
                                        const web::PagerFilter& pager, const orm::Options& opts) {
  orm::ContextStop stop(ctx);
  return orm::FindWithContext(stop.token(), db_, out, PageOf(pager), opts);
}

orm::Status DeviceLog::Add(const conc::Context& ctx, media::DeviceLog& entry) {
  orm::ContextStop stop(ctx);
  return orm::detail::Insert(stop.token(), db_, orm::TableOf<media::DeviceLog>(), &entry, orm::Loc::current());
}

orm::Status DeviceLog::Del(const conc::Context& ctx, media::DeviceLog& entry, const orm::Options& opts) {
  orm::ContextStop stop(ctx);
  return orm::DeleteWithContext(stop.token(), db_, entry, opts);
}

orm::Status DeviceLog::Edit(const conc::Context& ctx, media::DeviceLog& entry,
                            const std::function<void(media::DeviceLog&)>& change, const orm::Options& opts) {
  orm::ContextStop stop(ctx);
  return orm::UpdateWithContext(stop.token(), db_, entry, change, opts);
}

orm::Result<std::int64_t> DeviceLog::Find(const conc::Context& ctx, std::vector<media::DeviceLog>& out,
                                          const web::PagerFilter& pager, const orm::Options& opts) {
  orm::ContextStop stop(ctx);
  return orm::FindWithContext(stop.token(), db_, out, PageOf(pager), opts);
}

orm::Status DeviceLog::Get(const conc::Context& ctx, media::DeviceLog& entry, const orm::Options& opts) {
  orm::ContextStop stop(ctx);
  return orm::FirstWithContext(stop.token(), db_, entry, opts);
}

}  // namespace devicedb
