#include "lib/recording/core/record/plan.h"

#include <unordered_map>

#include "lib/pkg/logger/slog.h"

namespace record {

int WeekHour(const orm::Time& at) {
  // Weekday counts from Sunday; the schedule from Monday.
  return ((at.Weekday() + 6) % 7) * 24 + at.Hour();
}

bool IsRecordingAtHour(std::string_view schedule, int weekHour) {
  if (schedule.size() != kWeekHours) {
    slog::Error("schedule length is not 7*24", slog::String("schedule", schedule));
    return false;
  }
  if (weekHour < 0 || weekHour >= static_cast<int>(kWeekHours)) return false;
  return schedule[static_cast<std::size_t>(weekHour)] == '1';
}

bool IsRecording(std::string_view schedule, const orm::Time& at) { return IsRecordingAtHour(schedule, WeekHour(at)); }

bool IsRecording(std::string_view schedule, std::chrono::system_clock::time_point at) {
  return IsRecording(schedule, orm::Time::FromSys(at, orm::Zone::Local()));
}

RecordPlanHandler::RecordPlanHandler(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RecordPlanHandler& RecordPlanHandler::Reload(Storer& store) {
  std::vector<RecordPlan> plans;
  FindRecordTemplatesInput in;
  in.pager.Page = 1;
  in.pager.Size = kReloadTemplates;
  if (auto total = store.FindRecordTemplates(plans, in); !total) {
    slog::Error("RecordPlanHandler reload", slog::Err(total.error().message()));
    return *this;
  }
  for (const auto& p : plans) {
    UpdatePlan(p);
    std::vector<std::string> ids;
    if (auto st = store.FindPlanWithChannelsByPlanID(ids, p.model.id); !st) {
      slog::Error("FindPlanWithChannelsByPlanID", slog::Err(st.error().message()));
      continue;
    }
    UpdateChannels(p, ids);
  }
  return *this;
}

void RecordPlanHandler::UpdateChannels(const RecordPlan& plan, const std::vector<std::string>& channelIDs) {
  for (const auto& id : channelIDs) data_.Store(id, plan.model.id);
}

void RecordPlanHandler::UpdatePlan(const RecordPlan& plan) {
  plan_.Store(plan.model.id, std::make_shared<const RecordPlan>(plan));
}

void RecordPlanHandler::DeletePlan(std::int64_t planID) {
  plan_.Delete(planID);
  std::vector<std::string> bound;
  data_.Range([&](const std::string& ch, std::int64_t id) {
    if (id == planID) bound.push_back(ch);
    return true;
  });
  // Only an entry still bound to this template goes: a channel moved meanwhile stays.
  for (const auto& ch : bound) data_.CompareAndDelete(ch, planID);
}

void RecordPlanHandler::DeleteChannels(const std::vector<std::string>& channelIDs) {
  for (const auto& id : channelIDs) data_.Delete(id);
}

std::int64_t RecordPlanHandler::PlanOf(const std::string& channelID) const {
  auto [id, ok] = data_.Load(channelID);
  return ok ? id : 0;
}

bool RecordPlanHandler::Decide(std::int64_t planID, int weekHour) const {
  auto [p, ok] = plan_.Load(planID);
  if (!ok || !p || !p->Enabled) return false;
  return IsRecordingAtHour(p->Plans, weekHour);
}

bool RecordPlanHandler::IsRecording(const std::string& channelID) const {
  return IsRecordingAt(channelID, orm::Time::FromSys(clock_(), orm::Zone::Local()));
}

bool RecordPlanHandler::IsRecordingAt(const std::string& channelID, const orm::Time& at) const {
  auto [id, ok] = data_.Load(channelID);
  if (!ok) return false;
  return Decide(id, WeekHour(at));
}

void RecordPlanHandler::CheckLive(const orm::Time& at,
                                  const std::function<void(const std::string&, bool)>& visit) const {
  const int hour = WeekHour(at);
  // Each template is decided once per pass; the walk over the bindings then only looks up
  // a flag, so a pass costs no schedule copy and no shared counter per channel.
  std::unordered_map<std::int64_t, bool> decided;
  decided.reserve(static_cast<std::size_t>(plan_.Len()));
  plan_.Range([&](std::int64_t id, const std::shared_ptr<const RecordPlan>& p) {
    decided.emplace(id, p && p->Enabled && IsRecordingAtHour(p->Plans, hour));
    return true;
  });
  data_.Range([&](const std::string& ch, std::int64_t id) {
    auto it = decided.find(id);
    visit(ch, it != decided.end() && it->second);
    return true;
  });
}

}  // namespace record
