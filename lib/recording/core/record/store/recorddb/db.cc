/*
 * Runs the recording plans' queries through orm: templates, the bindings of channels to templates
 * in record_with_channels, and per-channel plans in record_plans2. Small helpers turn a raw result
 * into a status, a single number or scanned rows, passing errors on to the caller. Edits that
 * update and then insert, or that replace bindings, run in one transaction. Where a template is
 * written with an id of its own choosing, the PostgreSQL id sequence is moved up afterwards
 * through SyncSequence.
 */
#include "lib/recording/core/record/store/recorddb/db.h"

#include <utility>

#include "lib/pkg/web/grant_sql.h"

namespace recorddb {
namespace {

using record::FindRecordChannelOutput;
using record::RecordPlan;
using record::RecordPlan2;
using record::RecordPlanWithChannelOutput;
using record::RecordWithChannels;

// For statements whose rows do not matter: only the error is kept, so a statement that matched no
// row still counts as success.
orm::Status Done(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

orm::Result<std::int64_t> Single(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  // COUNT(*) yields one row even for an empty table, so a missing value is reported as an error
  // and not read as 0.
  if (r->rows.empty() || r->rows[0].empty()) return orm::Fail(orm::Errc::kDatabase, "recorddb: no value returned");
  std::int64_t n = 0;
  if (auto st = orm::detail::ScanInt(r->rows[0][0], n); !st) return std::unexpected(st.error());
  return n;
}

template <orm::Tabler T>
orm::Status ScanAll(const orm::Result<orm::Rows>& r, std::vector<T>& out) {
  if (!r) return std::unexpected(r.error());
  // Rows are scanned into a local vector and moved out only when all have succeeded; on an error
  // the caller's vector keeps its contents. It has its full size from the start, so the addresses
  // handed to the scan stay valid.
  std::vector<T> rows(r->rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto st = orm::detail::ScanRow(orm::TableOf<T>(), &rows[i], *r, i); !st) return st;
  out = std::move(rows);
  return {};
}

// UPDATE of every column by key; the number of rows it changed.
template <orm::Tabler T>
orm::Result<std::int64_t> SaveRow(orm::Executor& ex, T& rec) {
  const orm::TableInfo& t = orm::TableOf<T>();
  // The hooks run before the statement is built, so that fields they set are part of the UPDATE.
  for (const auto& hook : t.before_update) hook(&rec);
  auto st = orm::sql::Save(t, &rec);
  if (!st) return std::unexpected(st.error());
  auto r = ex.Exec(*st);
  if (!r) return std::unexpected(r.error());
  return r->affected;
}

// Rewrites the row with the record's key, inserting the record when there is none.
template <orm::Tabler T>
orm::Status SaveOrInsert(orm::Executor& ex, T& rec) {
  auto n = SaveRow(ex, rec);
  if (!n) return std::unexpected(n.error());
  // Zero changed rows is taken to mean that no row has this key, which leads to the insert below.
  // Callers pass a transaction so that both statements belong together.
  if (*n > 0) return {};
  return orm::detail::Insert({}, ex, orm::TableOf<T>(), &rec, orm::Loc::current());
}

}  // namespace

orm::Status DB::AutoMigrate(bool migrate) {
  if (!migrate) return {};
  return orm::AutoMigrate<RecordPlan, record::CloudStorage, record::CloudStrategy, RecordWithChannels>(db_);
}

orm::Status DB::SyncSequence(orm::Executor& ex) {
  // In PostgreSQL an insert with an explicit id does not advance the sequence behind the column,
  // so a later generated id could collide with it. Other dialects need nothing here and report
  // success.
  if (ex.dialect() != orm::Dialect::kPostgres) return {};
  // On an empty table MAX(id) is NULL, which GREATEST ignores in PostgreSQL, so the sequence is
  // set to 1. With a highest id of 7 the next generated id is 8.
  return Done(orm::Raw(
      ex, "SELECT setval(pg_get_serial_sequence('record_plans', 'id'), (SELECT GREATEST(MAX(id), 1) FROM record_plans))"));
}

orm::Result<std::int64_t> DB::CountPlanWithChannel(const std::string& channelID) {
  return Single(orm::Raw(db_, "SELECT COUNT(*) FROM record_with_channels WHERE channel_id=?", channelID));
}

orm::Result<std::int64_t> DB::CountPlanWithChannels(std::int64_t planID, const std::string& channelID) {
  return Single(
      orm::Raw(db_, "SELECT COUNT(*) FROM record_with_channels WHERE plan_id=? and channel_id=?", planID, channelID));
}

orm::Status DB::CreateChannelRecord(RecordPlan2& plan) { return InsertOne(plan); }

orm::Status DB::DelRecordWithChannels(const std::vector<std::string>& channelIDs) {
  // Nothing to delete is a success, and the IN list below never has to be built from zero values.
  if (channelIDs.empty()) return {};
  return Done(orm::Raw(db_, "DELETE FROM record_with_channels WHERE channel_id in (?)", channelIDs));
}

orm::Status DB::DeleteChannelRecord(RecordPlan2& out, const std::string& channelID) {
  // The record is read first so that the caller gets what is being deleted. When there is none,
  // the error is returned and no DELETE runs.
  if (auto st = orm::FirstWithContext({}, db_, out, {orm::Where("channel_id=?", channelID)}); !st) return st;
  return Done(orm::Raw(db_, "DELETE FROM record_plans2 WHERE channel_id=?", channelID));
}

orm::Status DB::DeleteRecordTemplates(RecordPlan& out, std::int64_t id) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    // Moved to out only after both deletes have succeeded, so a failure leaves the caller's record
    // as it was.
    RecordPlan deleted;
    if (auto st = orm::DeleteWithContext({}, tx, deleted, {orm::Where("id=?", id)}); !st) return st;
    // The bindings go in the same transaction as the template, so that none is left pointing to a
    // deleted one.
    if (auto st = Done(orm::Raw(tx, "DELETE FROM record_with_channels WHERE plan_id = ?", id)); !st) return st;
    out = std::move(deleted);
    return {};
  });
}

orm::Status DB::EditRecordPlan(RecordPlan2& plan) {
  return db_.Transaction({}, [&](orm::Executor& tx) { return SaveOrInsert(tx, plan); });
}

orm::Status DB::EditRecordPlans(std::vector<RecordPlan2>& plans) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    // The first plan that fails ends the loop, and its error is returned from the transaction.
    for (auto& p : plans)
      if (auto st = SaveOrInsert(tx, p); !st) return st;
    return {};
  });
}

orm::Status DB::EditRecordTemplates(RecordPlan& plan) {
  // An id of 0 marks a template that has no row yet, so no update is tried.
  if (plan.model.id == 0) return InsertOne(plan);
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    auto n = SaveRow(tx, plan);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) return {};
    if (auto st = orm::detail::Insert({}, tx, orm::TableOf<RecordPlan>(), &plan, orm::Loc::current()); !st) return st;
    // The row was inserted with the caller's id, which the sequence does not know about. It runs
    // on tx because only there is the new row already visible to MAX(id).
    return SyncSequence(tx);
  });
}

orm::Status DB::EditRecordWithChannels(std::int64_t planID, const std::vector<std::string>& channelIDs) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    for (const auto& id : channelIDs) {
      // Removing the old binding first, whichever template it names, keeps one template per
      // channel. An id listed twice also ends with one row, since the second round deletes the
      // first one's. Channels of this template that are not listed keep their bindings.
      if (auto st = Done(orm::Raw(tx, "DELETE FROM record_with_channels WHERE channel_id=?", id)); !st) return st;
      RecordWithChannels b{.ChannelID = id, .PlanID = planID, .CreatedAt = orm::Now()};
      if (auto st = orm::detail::Insert({}, tx, orm::TableOf<RecordWithChannels>(), &b, orm::Loc::current()); !st)
        return st;
    }
    return {};
  });
}

orm::Status DB::FindPlanWithChannelsByPlanID(std::vector<std::string>& out, std::int64_t planID) {
  auto r = orm::Raw(db_, "SELECT channel_id FROM record_with_channels WHERE plan_id = ?", planID);
  if (!r) return std::unexpected(r.error());
  // Filled locally, so a scan error halfway leaves out untouched.
  std::vector<std::string> ids;
  ids.reserve(r->rows.size());
  for (const auto& row : r->rows) {
    std::string s;
    if (!row.empty())
      if (auto st = orm::detail::ScanText(row[0], s); !st) return st;
    ids.push_back(std::move(s));
  }
  out = std::move(ids);
  return {};
}

orm::Status DB::FindRecordChannel(std::vector<FindRecordChannelOutput>& out, const std::string& deviceID,
                                  const std::vector<std::string>& bids) {
  std::vector<FindRecordChannelOutput> rows;
  auto r = orm::Raw(db_, "SELECT * FROM channels WHERE device_id = ? and bid in (?) ORDER BY id", deviceID, bids);
  // ScanAll also takes a failed result and returns its error, so r needs no check of its own.
  if (auto st = ScanAll(r, rows); !st) return st;
  out = std::move(rows);
  return {};
}

orm::Status DB::FindGrantedRecordChannel(std::vector<FindRecordChannelOutput>& out, const std::string& username) {
  std::vector<FindRecordChannelOutput> rows;
  // Read once and bound twice, so both time comparisons in the grant condition use the same
  // moment.
  const auto now = web::ShareNow();
  auto r = orm::Raw(db_,
                    "SELECT * FROM channels WHERE id IN (" WEB_SQL_GRANTED_CIDS ") ORDER BY id", username, now, now);
  if (auto st = ScanAll(r, rows); !st) return st;
  out = std::move(rows);
  return {};
}

orm::Result<std::int64_t> DB::FindRecordTemplates(std::vector<RecordPlan>& out,
                                                  const record::FindRecordTemplatesInput& in) {
  orm::Options opts;
  // Wildcards inside the name stay wildcards; the text itself is a bound value.
  if (!in.Name.empty()) opts.push_back(orm::Where("name like ?", "%" + in.Name + "%"));
  else opts.push_back(orm::Where("1=1"));
  // With more templates than fit on a page, the first page holds the highest ids.
  opts.push_back(orm::Order("id DESC"));
  return orm::Find(db_, out, orm::PageOf(in.pager), opts);
}

orm::Result<std::int64_t> DB::FindRecordWithChannelsByPlanID(std::vector<RecordPlanWithChannelOutput>& out,
                                                             std::int64_t planID) {
  // The condition on plan_id drops channels without a binding, so the LEFT JOIN acts like an inner
  // join. A binding whose channel no longer exists is not counted either.
  auto total = Single(orm::Raw(db_,
                               "SELECT COUNT(*) FROM channels LEFT JOIN record_with_channels ON channels.id = "
                               "record_with_channels.channel_id WHERE record_with_channels.plan_id = ?",
                               planID));
  if (!total) return total;
  // Without matches the second query is skipped and out stays as the caller passed it.
  if (*total == 0) return 0;
  // The binding's columns come last so that its created_at is the one read.
  auto r = orm::Raw(db_,
                    "SELECT channels.name, channels.protocol, channels.ip, channels.port, channels.remark, "
                    "channels.username, channels.child_count, channels.status, record_with_channels.channel_id, "
                    "record_with_channels.plan_id, record_with_channels.created_at FROM channels LEFT JOIN "
                    "record_with_channels ON channels.id = record_with_channels.channel_id WHERE "
                    "record_with_channels.plan_id = ? ORDER BY record_with_channels.created_at, channels.id",
                    planID);
  // Rows arrive by binding time; the channel id settles the order of bindings made at the same
  // moment.
  std::vector<RecordPlanWithChannelOutput> rows;
  if (auto st = ScanAll(r, rows); !st) return std::unexpected(st.error());
  out = std::move(rows);
  return *total;
}

orm::Result<bool> DB::FirstOrCreate(RecordPlan& plan) {
  auto r = Engine::FirstOrCreate(plan);
  // Only a created row can have outrun the sequence; when the plan already existed, nothing was
  // inserted.
  if (r && *r)
    if (auto st = SyncSequence(db_); !st) return std::unexpected(st.error());
  return r;
}

orm::Status DB::FirstOrCreateRecordTemplates(RecordPlan& plan) {
  // Looked up into a separate record, because plan must keep its own values for the insert at the
  // end.
  RecordPlan found;
  auto st = orm::FirstWithContext({}, db_, found, {orm::Where("id=?", plan.model.id)});
  if (st) {
    plan = std::move(found);
    return {};
  }
  // Only "not found" leads to an insert. After any other error it is unknown whether the row
  // exists, so the error goes back to the caller.
  if (!(st.error() == orm::ErrRecordNotFound)) return st;
  return InsertOne(plan);
}

orm::Status DB::GetRecordTemplatesByID(RecordPlan& out, std::int64_t id) {
  return orm::FirstWithContext({}, db_, out, {orm::Where("id = ?", id)});
}

orm::Status DB::UpdateNotifiedAtForRecordPlan(const std::string& channelID, const orm::Time& at) {
  // A channel without a plan is no error: the statement then changes no row and Done reports
  // success.
  return Done(orm::Raw(db_, "UPDATE record_plans2 SET notified_at = ? WHERE channel_id = ?", at, channelID));
}

orm::Status DB::UpdateRecordPlanEnabledByID(const std::string& channelID, bool enabled) {
  // The one flag sets both enabled and cloud_enabled, and clearing notified_at in the same
  // statement means no reader sees the new flags with the old time.
  return Done(orm::Raw(db_,
                       "UPDATE record_plans2 SET notified_at = NULL, enabled = ?, cloud_enabled = ? WHERE channel_id = ?",
                       enabled, enabled, channelID));
}

}  // namespace recorddb
