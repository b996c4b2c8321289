#include "lib/plugin/core/alarm/store/alarmdb/db.h"

#include <algorithm>

#include "lib/pkg/orm/time.h"
#include "lib/pkg/web/grant_sql.h"

namespace alarmdb {
namespace {

using alarmcore::Alarm;
using alarmcore::AlarmPlan;
using alarmcore::PlanChannel;

orm::Status Done(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Record times end with year 9999: a bound past its last second is held there.
constexpr int64_t kLastSecond = 253402300799;

// StartAt and EndAt in Unix seconds, both limits inside (the whole last second counts).
void Window(orm::Options& opts, int64_t startAt, int64_t endAt) {
  if (startAt > 0) opts.push_back(orm::Where("created_at >= ?", orm::Time::Unix(std::min(startAt, kLastSecond))));
  if (endAt > 0) opts.push_back(orm::Where("created_at < ?", orm::Time::Unix(std::min(endAt, kLastSecond - 1) + 1)));
}

// An ordinary user's alarms: those of its channels (the channel id is "<device>_<key>", the
// alarm holds the key) and the device-level ones (no key, or the device's own id) of the
// devices it holds, read from the user's grants in the same database.
void Granted(orm::Options& opts, const std::optional<std::string>& username) {
  if (!username) return;
  const auto now = web::ShareNow();
  opts.push_back(orm::Where(
      "device_id IN (" WEB_SQL_GRANTED_DIDS ") AND (channel_id = '' OR channel_id = device_id OR "
      "device_id || '_' || channel_id IN (" WEB_SQL_GRANTED_CIDS "))",
      *username, now, now, *username, now, now));
}

}  // namespace

orm::Status DB::AutoMerge(bool migrate) {
  if (!migrate) return {};
  return orm::AutoMigrate<Alarm, AlarmPlan, PlanChannel>(db_);
}

orm::Status DB::CleanAlarm(std::chrono::nanoseconds d) {
  auto before = orm::Time::Unix(orm::Now().Unix() - std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return Done(orm::Raw(db_, "DELETE FROM alarms WHERE created_at < ?", before));
}

orm::Status DB::AddAlarm(Alarm& a) { return InsertOne(a); }

orm::Status DB::AddAlarmPlan(AlarmPlan& p) { return InsertOne(p); }

orm::Status DB::AddPlanChannel(std::vector<PlanChannel>& list) { return InsertAll(list); }

orm::Status DB::DelAlarmPlan(AlarmPlan& out, const std::string& id) {
  return orm::DeleteWithContext({}, db_, out, {orm::Where("id = ?", id)});
}

orm::Status DB::DelPlanChannelByID(const std::string& planID) {
  return Done(orm::Raw(db_, "DELETE FROM alarm_plan_channels WHERE plan_id = ?", planID));
}

orm::Status DB::ReplacePlanChannel(const std::string& planID, std::vector<PlanChannel>& list) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    if (auto st = Done(orm::Raw(tx, "DELETE FROM alarm_plan_channels WHERE plan_id = ?", planID)); !st) return st;
    std::vector<void*> rows;
    rows.reserve(list.size());
    for (auto& b : list) rows.push_back(&b);
    return orm::detail::InsertMany(tx, orm::TableOf<PlanChannel>(), rows, orm::Loc::current());
  });
}

orm::Status DB::FindAlarmInfoByDeviceID(std::vector<alarmcore::AlarmInfoByDeviceID>& out,
                                        const alarmcore::FindAlarmInfoInput& in) {
  orm::Options opts;
  if (!in.DeviceID.empty()) opts.push_back(orm::Where("device_id IN (?)", in.DeviceID));
  Window(opts, in.StartAt, in.EndAt);
  Granted(opts, in.GrantedTo);
  const orm::Query q = orm::Apply(opts);
  orm::Stmt st;
  st.sql = "SELECT device_id, COUNT(*) AS count FROM alarms";
  if (auto s = orm::sql::AppendWhere(st, q); !s) return s;
  st.sql += " GROUP BY device_id ORDER BY count DESC LIMIT ?";
  st.args.push_back(orm::ToArg(std::max<int64_t>(in.Top, 0)));
  auto r = db_.Exec(st);
  if (!r) return std::unexpected(r.error());
  std::vector<alarmcore::AlarmInfoByDeviceID> rows;
  rows.reserve(r->rows.size());
  for (const auto& row : r->rows) {
    alarmcore::AlarmInfoByDeviceID e;
    if (row.size() < 2) continue;
    if (auto s = orm::detail::ScanText(row[0], e.DeviceID); !s) return s;
    if (auto s = orm::detail::ScanInt(row[1], e.Count); !s) return s;
    rows.push_back(std::move(e));
  }
  out = std::move(rows);
  return {};
}

orm::Status DB::FindAlarmPlanByIDs(std::vector<AlarmPlan>& out, const std::vector<std::string>& ids) {
  out.clear();
  if (ids.empty()) return {};
  auto n = Find(out, {orm::Where("id IN (?)", ids)});
  if (!n) return std::unexpected(n.error());
  return {};
}

orm::Result<int64_t> DB::FindAlarmPlans(std::vector<AlarmPlan>& out, const alarmcore::FindAlarmPlanInput& in) {
  return orm::Find(db_, out, orm::PageOf(in.pager), {orm::Order("created_at DESC")});
}

orm::Result<int64_t> DB::FindAlarms(std::vector<Alarm>& out, const alarmcore::FindInput& in) {
  orm::Options opts;
  if (in.Priority > 0) opts.push_back(orm::Where("priority = ?", in.Priority));
  if (in.Method > 0) opts.push_back(orm::Where("method = ?", in.Method));
  Window(opts, in.StartAt, in.EndAt);
  if (!in.DeviceID.empty()) opts.push_back(orm::Where("device_id = ?", in.DeviceID));
  // The stored type is "<method>-<type>": the filter names the part behind the hyphen.
  if (in.Type > 0) opts.push_back(orm::Where("type LIKE ?", "%-" + std::to_string(in.Type)));
  Granted(opts, in.GrantedTo);
  opts.push_back(orm::Order("created_at DESC"));
  return orm::Find(db_, out, orm::PageOf(in.pager), opts);
}

orm::Status DB::FindPlanChannelByPlanID(std::vector<PlanChannel>& out, const std::string& planID) {
  auto n = Find(out, {orm::Where("plan_id = ?", planID)});
  if (!n) return std::unexpected(n.error());
  return {};
}

orm::Result<std::vector<std::string>> DB::GetAlarmPlansByChID(const std::string& channelKey) {
  auto r = orm::Raw(db_, "SELECT plan_id FROM alarm_plan_channels WHERE channel_id = ?", channelKey);
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> ids;
  ids.reserve(r->rows.size());
  for (const auto& row : r->rows) {
    std::string id;
    if (!row.empty())
      if (auto s = orm::detail::ScanText(row[0], id); !s) return std::unexpected(s.error());
    ids.push_back(std::move(id));
  }
  return ids;
}

orm::Status DB::GetPlan(AlarmPlan& out, const orm::Options& opts) { return orm::FirstWithContext({}, db_, out, opts); }

orm::Status DB::UpdateAlarmPlanWithLock(AlarmPlan& p, const std::string& id,
                                        const std::function<void(AlarmPlan&)>& change) {
  return orm::UpdateWithContext({}, db_, p, change, {orm::Where("id = ?", id)});
}

orm::Status DB::UpdateAlarmWithLock(Alarm& a, const std::string& id, const std::function<void(Alarm&)>& change) {
  return orm::UpdateWithContext({}, db_, a, change, {orm::Where("id = ?", id)});
}

}  // namespace alarmdb
