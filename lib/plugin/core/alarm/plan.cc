// Alarm plans: matching, and the operations that add, edit, delete, list and bind them.
#include <string_view>

#include "lib/plugin/core/alarm/core.h"
#include "lib/pkg/orm/time.h"

namespace alarmcore {
namespace {

// One element of the comma list equals the value as a whole text; "2-0" matches any list.
bool matchType(std::string_view list, std::string_view value) {
  if (value == "2-0") return true;
  while (true) {
    auto comma = list.find(',');
    if (list.substr(0, comma) == value) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// An empty list lets everything through.
bool passes(const std::string& list, std::string_view value) { return list.empty() || matchType(list, value); }

}  // namespace

bool CheackAlarm(const AlarmPlan& plan, const Alarm& alarm) {
  if (!passes(plan.Priority, std::to_string(alarm.Priority))) return false;
  if (!passes(plan.Method, std::to_string(alarm.Method))) return false;
  switch (alarm.Method) {
    case 2:
    case 6:
      return passes(plan.Type, alarm.Type);
    case 5:
      if (!passes(plan.Type, alarm.Type)) return false;
      return alarm.Type != "5-6" || passes(plan.EventType, std::to_string(alarm.EventType));
    default:
      return true;
  }
}

std::expected<AlarmPlan, orm::Error> Core::AddAlarmPlan(const AddAlarmPlanInput& in) const {
  AlarmPlan p;
  p.model.id = orm::GenerateRandomString(10);
  p.Name = in.Name;
  p.SnapInterval = in.SnapInterval;
  p.RecordDuration = in.RecordDuration;
  p.Priority = in.Priority;
  p.Method = in.Method;
  p.Type = in.Type;
  p.EventType = in.EventType;
  p.Enabled = in.Enable;
  if (auto st = storer().AddAlarmPlan(p); !st) return std::unexpected(st.error());
  return p;
}

Res<AlarmPlan> Core::EditAlarmPlan(const UpdateAlarmPlanInput& in) const {
  AlarmPlan p;
  auto st = storer().UpdateAlarmPlanWithLock(p, in.ID, [&](AlarmPlan& a) {
    a.Name = in.Name;
    a.SnapInterval = in.SnapInterval;
    a.RecordDuration = in.RecordDuration;
    a.Priority = in.Priority;
    a.Method = in.Method;
    a.Type = in.Type;
    a.EventType = in.EventType;
    a.Enabled = in.Enabled;
  });
  if (!st)
    return std::unexpected(web::ErrStore.Withf(
        "err[{}] := c.storer.UpdateAlarmPlanWithLock(&ap, in.ID[{}], func(a *AlarmPlan)", st.error().message(), in.ID));
  return p;
}

Res<AlarmPlan> Core::DeleteAlarmPlan(const std::string& id) const {
  if (auto st = storer().DelPlanChannelByID(id); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.storer.DelPlanChannelByID(id)", st.error().message()));
  AlarmPlan p;
  p.Enabled = false;  // an id that matched nothing answers the empty record
  if (auto st = storer().DelAlarmPlan(p, id); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.storer.DelAlarmPlan(&ap, id)", st.error().message()));
  return p;
}

Res<std::pair<std::vector<AlarmPlan>, int64_t>> Core::FindAlarmPlan(const FindAlarmPlanInput& in) const {
  std::vector<AlarmPlan> out;
  out.reserve(static_cast<std::size_t>(in.pager.Limit()));
  auto total = storer().FindAlarmPlans(out, in);
  if (!total)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.storer.FindAlarmPlans(&out, in)", total.error().message()));
  return std::pair{std::move(out), *total};
}

std::expected<void, web::Error> Core::SetPlanChannel(const SetPlanChannelInput& in) const {
  AlarmPlan plan;
  if (auto st = storer().GetPlan(plan, {orm::Where("id = ?", in.AlarmPlanID)}); !st) {
    if (st.error() == orm::ErrRecordNotFound) return std::unexpected(web::ErrBadRequest.Msg("报警预案不存在"));
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.storer.GetPlan[{}]", st.error().message(), in.AlarmPlanID));
  }
  if (in.ChannelIDs.empty()) return std::unexpected(web::ErrBadRequest.With("channelIDs is empty"));
  std::vector<PlanChannel> list;
  list.reserve(in.ChannelIDs.size());
  for (const auto& id : in.ChannelIDs) list.push_back(PlanChannel{in.AlarmPlanID, id, ""});
  // One transaction: a worker never finds the plan unbound in between.
  if (auto st = storer().ReplacePlanChannel(in.AlarmPlanID, list); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.storer.ReplacePlanChannel[{}]", st.error().message(), in.AlarmPlanID));
  return {};
}

Res<std::vector<PlanChannel>> Core::GetPlanChannel(const std::string& planID) const {
  std::vector<PlanChannel> out;
  if (auto st = storer().FindPlanChannelByPlanID(out, planID); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.storer.FindPlanChannelByPlanID[{}]", st.error().message(), planID));
  return out;
}

}  // namespace alarmcore
