#include "lib/recording/recordapi/recordapi.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "lib/pkg/web/access.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/time_codec.h"

namespace recordapi {

struct CreateRecordPlanInput {
  std::int64_t ID = 0;
  std::string Name;
  bool Enabled = false;
  std::string Plans;
  std::int64_t Days = 0;
};

struct recordWithChannelsInput {
  std::vector<std::string> ChannelIDs;
};

struct ChannelIDsOutput {
  jsonx::Array<std::string> ChannelIDs;
};

struct NoInput {};

}  // namespace recordapi

OMB_REFLECT(recordapi::CreateRecordPlanInput, OMB_FIELD(recordapi::CreateRecordPlanInput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(recordapi::CreateRecordPlanInput, Name, "Name", R"(json:"name" binding:"required")"),
            OMB_FIELD(recordapi::CreateRecordPlanInput, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(recordapi::CreateRecordPlanInput, Plans, "Plans", R"(json:"plans" binding:"required")"),
            OMB_FIELD(recordapi::CreateRecordPlanInput, Days, "Days", R"(json:"days")"));
OMB_REFLECT(recordapi::recordWithChannelsInput,
            OMB_FIELD(recordapi::recordWithChannelsInput, ChannelIDs, "ChannelIDs", R"(json:"channel_ids")"));
OMB_REFLECT(recordapi::ChannelIDsOutput,
            OMB_FIELD(recordapi::ChannelIDsOutput, ChannelIDs, "ChannelIDs", R"(json:"channel_ids")"));

namespace recordapi {
namespace {

using record::Core;

template <class T>
using Result = std::expected<T, web::Error>;

// The text a missing required field gives, in the validator's own form.
std::string RequiredText(std::string_view field) {
  return fmt::format("Key: 'CreateRecordPlanInput.{0}' Error:Field validation for '{0}' failed on the 'required' tag",
                     field);
}

// A decimal path value; nullopt when it is not one.
std::optional<std::int64_t> PathID(const http::Context& c) {
  std::string_view s = c.Param("id");
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return s;
}

class Routes {
 public:
  explicit Routes(Core core) : core_(std::move(core)) {}

  Result<record::RecordPlan> Create(http::Context& c, CreateRecordPlanInput* in) const {
    // Fields are checked only when a body was bound.
    if (!c.Body().empty()) {
      if (in->Name.empty()) return std::unexpected(web::ErrBadRequest.With(RequiredText("Name")));
      if (in->Plans.empty()) return std::unexpected(web::ErrBadRequest.With(RequiredText("Plans")));
    }
    record::RecordPlan p;
    p.model.id = in->ID;
    p.model.created_at = orm::Now();
    p.Name = in->Name;
    p.Plans = in->Plans;
    p.Enabled = in->Enabled;
    p.Days = in->Days > 0 ? in->Days : 7;
    if (auto st = core_.EditRecordTemplate(p); !st) return std::unexpected(st.error());
    return p;
  }

  Result<record::RecordPlan> Delete(http::Context& c, NoInput*) const {
    auto id = PathID(c);
    if (!id || *id <= 0) return std::unexpected(web::ErrBadRequest.With("planID 不正确"));
    return core_.DeleteRecordTemplate(*id);
  }

  void List(http::Context& c) const {
    record::FindRecordTemplatesInput in;
    if (auto err = web::Bind(c, in)) return web::Fail(c, web::ErrBadRequest.With(web::HanddleJSONErr(err).value_or("")));
    const bool full = Upper(in.Fields) == "FULL";
    auto r = core_.FindRecordTemplates(in, full);
    if (!r) return web::Fail(c, r.error());
    if (full) return web::Success(c, web::PageOutput<jsonx::Array<record::RecordPlan>>{r->Total, std::move(r->Full)});
    web::Success(c, web::PageOutput<jsonx::Array<record::RecordTemplateBaseOutput>>{r->Total, std::move(r->Base)});
  }

  Result<ChannelIDsOutput> Bind(http::Context& c, recordWithChannelsInput* in) const {
    if (auto st = core_.EditRecordWithChannels(PathID(c).value_or(0), in->ChannelIDs); !st)
      return std::unexpected(st.error());
    return ChannelIDsOutput{std::move(in->ChannelIDs)};
  }

  Result<ChannelIDsOutput> Unbind(http::Context&, recordWithChannelsInput* in) const {
    if (auto st = core_.DelRecordWithChannels(in->ChannelIDs); !st) return std::unexpected(st.error());
    return ChannelIDsOutput{std::move(in->ChannelIDs)};
  }

  Result<web::PageOutput<jsonx::Array<record::RecordPlanWithChannelOutput>>> Bound(http::Context& c, NoInput*) const {
    auto r = core_.FindRecordWithChannels(PathID(c).value_or(0));
    if (!r) return std::unexpected(r.error());
    return web::PageOutput<jsonx::Array<record::RecordPlanWithChannelOutput>>{r->second, std::move(r->first)};
  }

  void Recorded(http::Context& c) const {
    record::FindRecordChannelInput in;
    if (auto err = web::Bind(c, in)) return web::Fail(c, web::ErrBadRequest.With(web::HanddleJSONErr(err).value_or("")));
    if (auto who = web::CallerOf(c); web::NeedsGrants(who)) in.GrantedTo = who.username;
    auto r = core_.FindRecordChannel(in);
    if (!r) {
      if (auto* e = std::get_if<web::Error>(&r.error())) return web::Fail(c, *e);
      return web::Fail(c, std::get<std::string>(r.error()));
    }
    web::Success(c, web::PageOutput<jsonx::Array<record::FindRecordChannelOutput>>{r->second, std::move(r->first)});
  }

  Result<record::DelRecordChannelInput> DeleteRecorded(http::Context&, record::DelRecordChannelInput* in) const {
    if (auto st = core_.DelRecordChannel(*in); !st) return std::unexpected(st.error());
    return *in;
  }

 private:
  Core core_;
};

using API = std::shared_ptr<const Routes>;

template <class R, class In>
http::HandlerFunc Wrap(const API& a, R (Routes::*m)(http::Context&, In*) const) {
  return web::WarpH([a, m](http::Context& c, In* in) { return ((*a).*m)(c, in); });
}

}  // namespace

void RegisterPlans(http::RouterGroup& r, record::Core core, std::shared_ptr<const Loger> log,
                   http::HandlersChain handlers, std::shared_ptr<const web::Grants> grants) {
  auto api = std::make_shared<const Routes>(std::move(core));
  // The recorder runs the handler inside it, so the entry is written for every answer.
  auto logged = [&](std::string remark, http::HandlerFunc h) {
    http::HandlersChain chain{web::AuthLevel(2)};
    if (log) chain.push_back(log->RecordLog(std::move(remark)));
    chain.push_back(std::move(h));
    return chain;
  };
  auto plans = r.GroupChain("/records/plans", handlers);
  plans.HandleChain("POST", "", logged("编辑录像计划", Wrap(api, &Routes::Create)));
  plans.HandleChain("DELETE", "/:id", logged("删除录像计划", Wrap(api, &Routes::Delete)));
  plans.GET("", [api](http::Context& c) { api->List(c); });
  plans.POST("/:id/channels", web::AuthLevel(2), Wrap(api, &Routes::Bind));
  plans.DELETE("/:id/channels", web::AuthLevel(2), Wrap(api, &Routes::Unbind));
  plans.GET("/:id/channels", Wrap(api, &Routes::Bound));

  auto records = r.GroupChain("/records", handlers);
  records.GET("/channels", [api](http::Context& c) { api->Recorded(c); });
  // The folder is named by the device id and the channel key.
  records.DELETE("/channels",
                 web::Scoped({{web::Held::kDeviceKey, web::In::kBody, "device_id", "channel_id"}}, std::move(grants)),
                 Wrap(api, &Routes::DeleteRecorded));

  r.GroupChain("/storages", handlers).GET("", [](http::Context& c) {
    c.JSONText(200, R"({"items":[],"total":0})");
  });
  r.GroupChain("/strategies", handlers).GET("", [](http::Context& c) { c.JSONText(200, "{}"); });
}

}  // namespace recordapi
