#include "lib/recording/core/record/core.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "lib/pkg/logger/slog.h"

namespace record {
namespace {

// Refuses a schedule that is not one '0' or '1' per hour of the week.
Status CheckSchedule(std::string_view plans) {
  if (plans.size() != kWeekHours) return std::unexpected(web::ErrBadRequest.With("计划长度不规范"));
  if (!std::all_of(plans.begin(), plans.end(), [](char c) { return c == '0' || c == '1'; }))
    return std::unexpected(web::ErrBadRequest.With("计划内容不规范，只能由 0 和 1 组成"));
  return {};
}

Status CheckChannelIDs(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (!ValidID(id)) return std::unexpected(web::ErrBadRequest.Msg("ID不能包含特殊字符").With(id));
  return {};
}

std::string HexMD5(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

}  // namespace

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::vector<RecordPlan> BuiltinTemplates() {
  auto make = [](std::int64_t id, const char* name, std::string plans) {
    RecordPlan p;
    p.model.id = id;
    p.Name = name;
    p.Plans = std::move(plans);
    p.Enabled = true;
    p.Days = 7;
    return p;
  };
  return {make(1, kPlanEveryDay, std::string(kWeekHours, '1')),
          make(2, kPlanWorkdays, std::string(120, '1') + std::string(48, '0')),
          make(3, kPlanWeekend, std::string(120, '0') + std::string(48, '1'))};
}

Core NewCore(std::shared_ptr<Storer> store, Core::GetTavrikID getTavrikID, CoreOptions opts) {
  for (auto& p : BuiltinTemplates())
    if (auto r = store->FirstOrCreate(p); !r) slog::Error("FirstOrCreate", slog::Err(r.error().message()));
  Core c;
  c.Store = std::move(store);
  c.Plan = std::make_shared<RecordPlanHandler>(std::move(opts.Clock));
  c.Plan->Reload(*c.Store);
  c.getTavrikID_ = std::move(getTavrikID);
  c.recordDir_ = std::move(opts.RecordDir);
  return c;
}

Status Core::EditRecordTemplate(RecordPlan& plan) const {
  if (auto st = CheckSchedule(plan.Plans); !st) return st;
  if (plan.model.id > 0) {
    RecordPlan stored;
    if (auto st = Store->GetRecordTemplatesByID(stored, plan.model.id); st)
      plan.model.created_at = stored.model.created_at;
    else
      slog::Error("GetRecordTemplatesByID", slog::Err(st.error().message()));
  }
  if (auto st = Store->EditRecordTemplates(plan); !st)
    return std::unexpected(web::ErrStore.Withf("EditRecordTemplate err:{}", st.error().message()));
  Plan->Reload(*Store);
  return {};
}

Result<RecordPlan> Core::DeleteRecordTemplate(std::int64_t id) const {
  RecordPlan out;
  if (auto st = Store->DeleteRecordTemplates(out, id); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.Store.DeleteRecordTemplates", st.error().message()));
  Plan->DeletePlan(id);
  return out;
}

Result<Core::Templates> Core::FindRecordTemplates(const FindRecordTemplatesInput& in, bool full) const {
  std::vector<RecordPlan> plans;
  auto total = Store->FindRecordTemplates(plans, in);
  if (!total)
    return std::unexpected(web::ErrStore.Withf("plan, count, err[{}] := c.store.GetRecordPlan(limit, offset)",
                                               total.error().message()));
  Templates out;
  out.Total = *total;
  if (full) {
    out.Full = std::move(plans);
  } else {
    out.Base.reserve(plans.size());
    for (const auto& p : plans) out.Base.push_back({std::to_string(p.model.id), p.Name});
  }
  return out;
}

Status Core::EditRecordWithChannels(std::int64_t planID, const std::vector<std::string>& channelIDs) const {
  if (auto st = CheckChannelIDs(channelIDs); !st) return st;
  RecordPlan plan;
  if (auto st = Store->GetRecordTemplatesByID(plan, planID); !st) {
    if (st.error() == orm::ErrRecordNotFound) return std::unexpected(web::ErrBadRequest.Msg("录像计划不存在"));
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.Store.GetRecordTemplatesByID", st.error().message()));
  }
  if (auto st = Store->EditRecordWithChannels(planID, channelIDs); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.Store.DelRecordWithChannels(channelIDs)", st.error().message()));
  Plan->Reload(*Store);
  return {};
}

Status Core::DelRecordWithChannels(const std::vector<std::string>& channelIDs) const {
  if (auto st = Store->DelRecordWithChannels(channelIDs); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.Store.DelRecordWithChannels(channelIDs)", st.error().message()));
  Plan->DeleteChannels(channelIDs);
  return {};
}

Result<std::pair<std::vector<RecordPlanWithChannelOutput>, std::int64_t>> Core::FindRecordWithChannels(
    std::int64_t planID) const {
  std::vector<RecordPlanWithChannelOutput> items;
  auto total = Store->FindRecordWithChannelsByPlanID(items, planID);
  if (!total)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.Store.FindRecordWithChannelsByPlanID", total.error().message()));
  return std::pair{std::move(items), *total};
}

Result<RecordPlan2> Core::DelChannelRecord(const std::string& channelID, bool) const {
  RecordPlan2 out;
  if (auto st = Store->DeleteChannelRecord(out, channelID); !st)
    return std::unexpected(web::ErrStore.Withf("err:{}, c.store.DeleteChannelRecord(id)", st.error().message()));
  return out;
}

Result<std::int64_t> Core::EditRecordPlan(const EditRecordPlanInput& in) const {
  for (const auto& id : in.ChannelIDs)
    if (id.empty()) return std::unexpected(web::ErrBadRequest.Msg("channelID 必须不能为空"));
  auto trim = [](const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  };
  std::vector<RecordPlan2> plans;
  plans.reserve(in.ChannelIDs.size());
  for (const auto& id : in.ChannelIDs) {
    RecordPlan2 p;
    p.ChannelID = id;
    p.StorageID = in.StorageID;
    p.StrategyID = in.StrategyID;
    p.Stream = in.Stream;
    p.TemplateID = in.TemplateID;
    p.Enabled = in.Enabled;
    p.CloudEnabled = in.CloudEnabled;
    p.TavrikID = trim(in.TavrikID);
    p.StoreType = in.StoreType;
    plans.push_back(std::move(p));
  }
  if (auto st = Store->EditRecordPlans(plans); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}], EditRecordPlan(*RecordPlan, func() error) error", st.error().message()));
  return static_cast<std::int64_t>(plans.size());
}

std::pair<RecordPlan, Status> Core::FirstOrCreateRecordTemplates(const std::string& plans) const {
  RecordPlan p;
  if (auto st = CheckSchedule(plans); !st) return {p, st};
  p.Name = HexMD5(plans);
  p.Plans = plans;
  if (auto st = Store->FirstOrCreateRecordTemplates(p); !st)
    return {p, std::unexpected(web::ErrBadRequest.Withf("FirstOrCreateRecordTemplates err:{}", st.error().message()))};
  return {p, {}};
}

Status Core::UpdateNotifiedAtForRecordPlan(const std::string& channelID, const orm::Time& at) const {
  if (auto st = Store->UpdateNotifiedAtForRecordPlan(channelID, at); !st)
    return std::unexpected(web::ErrStore.With("err:%s,c.Store.UpdateNotifiedAtForRecordPlan(channelID, date)",
                                              st.error().message()));
  return {};
}

}  // namespace record
