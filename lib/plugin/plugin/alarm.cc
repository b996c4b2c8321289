#include "lib/plugin/plugin/alarm.h"

#include "lib/pkg/finder/finder.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/system/system.h"
#include "lib/pkg/web/access.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/time_codec.h"

namespace plugin {
namespace {

// Alarm snapshots are pictures or key frames: anything larger is not one of them.
constexpr std::int64_t kMaxSnapshotBytes = 32 << 20;

// A body of the handlers that decode their own: empty, too large or not JSON is refused.
template <class In>
bool BindBody(http::Context& c, In& in) {
  std::optional<web::BindError> bad;
  if (web::JSONBodyTooLarge(c)) bad = web::BindError{std::nullopt, std::string(web::kBodyTooLarge)};
  else if (auto r = jsonx::Unmarshal(c.Body(), in); !r) bad = web::BindError{std::move(r.error()), {}};
  if (!bad) return true;
  web::Fail(c, web::ErrBadRequest.With(web::HanddleJSONErr(bad).value_or("")));
  return false;
}

// The query for GET, the JSON body (when there is one) for the other methods.
template <class In>
bool BindRequest(http::Context& c, In& in) {
  if (auto err = web::Bind(c, in)) {
    web::Fail(c, web::ErrBadRequest.With(web::HanddleJSONErr(err).value_or("")));
    return false;
  }
  return true;
}

}  // namespace

snapshotOutput responseSnapshot(http::Context& c, std::string_view img, int64_t unixSec) {
  // Every JPEG begins with its start-of-image marker and the next marker's first byte.
  const bool jpeg = img.size() >= 3 && img.substr(0, 3) == std::string_view("\xff\xd8\xff", 3);
  snapshotOutput out{jsonx::Base64Encode(img, false, true), jpeg ? "image/jpeg" : "keyframe", unixSec};
  c.Header("X-Content-Type", out.Type);
  return out;
}

void alaramAPI::find(http::Context& c) const {
  alarmcore::FindInput in;
  if (!BindRequest(c, in)) return;
  if (auto who = web::CallerOf(c); web::NeedsGrants(who)) in.GrantedTo = who.username;
  auto r = core_.FindAlarms(in);
  if (!r) return web::Fail(c, r.error());
  web::Success(c, web::PageOutput<jsonx::Array<alarmcore::Alarm>>{r->second, std::move(r->first)});
}

void alaramAPI::findAlarmInfo(http::Context& c) const {
  alarmcore::FindAlarmInfoInput in;
  if (!BindRequest(c, in)) return;
  if (auto who = web::CallerOf(c); web::NeedsGrants(who)) in.GrantedTo = who.username;
  auto r = core_.FindAlarmInfo(in);
  if (!r) return web::Fail(c, r.error());
  web::Success(c, *r);
}

void alaramAPI::push(http::Context& c) const {
  alarmcore::ModelInput in;
  if (!BindBody(c, in)) return;
  auto r = core_.AddAlarm(in);
  if (!r) return web::Fail(c, r.error());
  web::Success(c, *r);
}

std::expected<snapshotOutput, web::Error> alaramAPI::alarmImage(http::Context& c, snapshotInput*) const {
  const auto& files = core_.Filer();
  if (!files) return std::unexpected(web::ErrBadRequest.With("文件不存在"));
  // Joined and cleaned as a path below the folder; a result outside it is refused.
  const std::string root = sys::Clean(files->Prefix());
  const std::string full = sys::Clean(root + "/" + std::string(c.Param("path")));
  if (!full.starts_with(root + "/")) return std::unexpected(web::ErrBadRequest.With("invalid path"));
  // Opened without following links: one planted in the folder cannot lead out of it.
  auto opened = files->OpenRegular(std::string_view(full).substr(root.size() + 1));
  if (!opened) return std::unexpected(web::ErrBadRequest.With(opened.error()));
  if (opened->second > kMaxSnapshotBytes) return std::unexpected(web::ErrBadRequest.With("文件过大"));
  std::string data;
  for (;;) {
    auto chunk = opened->first.Read(64 * 1024);
    if (!chunk) return std::unexpected(web::ErrBadRequest.With(chunk.error()));
    if (chunk->empty() || data.size() + chunk->size() > kMaxSnapshotBytes) break;
    data += *chunk;
  }
  return responseSnapshot(c, data, orm::Now().Unix());
}

void alaramAPI::addAlarmPlan(http::Context& c) const {
  alarmcore::AddAlarmPlanInput in;
  if (!BindRequest(c, in)) return;
  auto r = core_.AddAlarmPlan(in);
  // A store failure has no reason of the API: 400 with the trace id only.
  if (!r) return web::Fail(c, r.error().message());
  web::Success(c, *r);
}

std::expected<web::PageOutput<jsonx::Array<alarmcore::AlarmPlan>>, web::Error> alaramAPI::findAlarmPlan(
    http::Context&, alarmcore::FindAlarmPlanInput* in) const {
  auto r = core_.FindAlarmPlan(*in);
  if (!r) return std::unexpected(r.error());
  return web::PageOutput<jsonx::Array<alarmcore::AlarmPlan>>{r->second, std::move(r->first)};
}

std::expected<alarmcore::AlarmPlan, web::Error> alaramAPI::editAlarmPlan(http::Context& c,
                                                                         alarmcore::UpdateAlarmPlanInput* in) const {
  in->ID = std::string(c.Param("id"));
  return core_.EditAlarmPlan(*in);
}

void alaramAPI::deleteAlarmPlan(http::Context& c) const {
  auto r = core_.DeleteAlarmPlan(std::string(c.Param("id")));
  if (!r) return web::Fail(c, r.error());
  web::Success(c, *r);
}

void alaramAPI::getPlanChannel(http::Context& c) const {
  auto r = core_.GetPlanChannel(std::string(c.Param("id")));
  if (!r) return web::Fail(c, r.error());
  jsonx::Array<std::string> ids;
  ids.reserve(r->size());
  for (auto& b : *r) ids.push_back(std::move(b.ChannelID));
  web::Success(c, ids);
}

std::expected<resultOutput, web::Error> alaramAPI::setAlarmPlanChannel(http::Context& c,
                                                                       alarmcore::SetPlanChannelInput* in) const {
  in->AlarmPlanID = std::string(c.Param("id"));
  if (in->AlarmPlanID.empty()) return std::unexpected(web::ErrBadRequest.With("AlarmPlanID不能为空"));
  if (auto r = core_.SetPlanChannel(*in); !r) return std::unexpected(r.error());
  return resultOutput{"ok"};
}

void RegisterAlarm(http::RouterGroup& r, const alarmcore::Core& core, std::vector<http::HandlerFunc> middlewares) {
  auto api = std::make_shared<const alaramAPI>(core);
  // Plans are shared settings: levels 1 and 2 change them; everyone signed in reads.
  auto g = r.GroupChain("/alarms", http::HandlersChain(middlewares.begin(), middlewares.end()));
  g.GET("", [api](http::Context& c) { api->find(c); });
  g.GET("/info", [api](http::Context& c) { api->findAlarmInfo(c); });
  r.GET("/alarm/*path", web::Public(), web::WarpH([api](http::Context& c, snapshotInput* in) { return api->alarmImage(c, in); }));
  g.POST("/plans", web::AuthLevel(2), [api](http::Context& c) { api->addAlarmPlan(c); });
  g.GET("/plans", web::WarpH([api](http::Context& c, alarmcore::FindAlarmPlanInput* in) {
          return api->findAlarmPlan(c, in);
        }));
  g.PUT("/plans/:id", web::AuthLevel(2), web::WarpH([api](http::Context& c, alarmcore::UpdateAlarmPlanInput* in) {
          return api->editAlarmPlan(c, in);
        }));
  g.DELETE("/plans/:id", web::AuthLevel(2), [api](http::Context& c) { api->deleteAlarmPlan(c); });
  g.GET("/plans/:id/channels", [api](http::Context& c) { api->getPlanChannel(c); });
  g.PUT("/plans/:id/channels", web::AuthLevel(2), web::WarpH([api](http::Context& c, alarmcore::SetPlanChannelInput* in) {
          return api->setAlarmPlanChannel(c, in);
        }));
}

}  // namespace plugin
