#include "internal/web/api/service.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <string>

#include "internal/core/media/core.h"
#include "internal/core/media/ops_streams.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/response.h"
#include "lib/plugin/plugin/log.h"
#include "pkg/brisal/api.h"

namespace api {
namespace {

struct findServiceInput {
  std::string Status, Tag, Name;
};
struct changeServiceInput {
  std::string DeviceID, CMSID, SMSID;
};
struct deviceStatusInput {
  std::optional<jsonx::Array<std::string>> DeviceIDs;  // answered as received: null, [] or the ids
};
struct noInput {};

struct serviceItems {
  std::optional<std::vector<lookupd::FindCMSOutput>> Items;
};
struct deviceIDOutput {
  std::string DeviceID;
};
struct streamsOutput {
  std::vector<media::Core::FindStreamItem> Items;
  int32_t Total = 0;
};
struct vazOutput {
  std::vector<std::shared_ptr<lookupd::FindVAZOutput>> Items;
};
struct subscriptionsOutput {
  std::vector<media::Core::FindSubscriptionsOutput> Items;
};

}  // namespace
}  // namespace api

OMB_REFLECT(api::findServiceInput, OMB_FIELD(api::findServiceInput, Status, "Status", R"(form:"status")"),
            OMB_FIELD(api::findServiceInput, Tag, "Tag", R"(form:"tag")"),
            OMB_FIELD(api::findServiceInput, Name, "Name", R"(form:"name")"));
OMB_REFLECT(api::changeServiceInput, OMB_FIELD(api::changeServiceInput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(api::changeServiceInput, CMSID, "CMSID", R"(json:"cms_id")"),
            OMB_FIELD(api::changeServiceInput, SMSID, "SMSID", R"(json:"vaz_id")"));
OMB_REFLECT(api::deviceStatusInput,
            OMB_FIELD(api::deviceStatusInput, DeviceIDs, "DeviceIDs", R"(json:"device_ids")"));
OMB_REFLECT(api::noInput);
OMB_REFLECT(api::serviceItems, OMB_FIELD(api::serviceItems, Items, "Items", R"(json:"items")"));
OMB_REFLECT(api::deviceIDOutput, OMB_FIELD(api::deviceIDOutput, DeviceID, "DeviceID", R"(json:"device_id")"));
OMB_REFLECT(api::streamsOutput, OMB_FIELD(api::streamsOutput, Items, "Items", R"(json:"items")"),
            OMB_FIELD(api::streamsOutput, Total, "Total", R"(json:"total")"));
OMB_REFLECT(api::vazOutput, OMB_FIELD(api::vazOutput, Items, "Items", R"(json:"items")"));
OMB_REFLECT(api::subscriptionsOutput, OMB_FIELD(api::subscriptionsOutput, Items, "Items", R"(json:"items")"));

namespace api {
namespace {

// Ids and stream names from paths: letters, digits, "_", "-" and "." (not first), bounded.
bool ValidPathID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char ch : id) {
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
              ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

web::Error BindFailure(const http::Context& c, const web::BindError& err, bool withType) {
  std::string text = web::HanddleJSONErr(err).value_or("");
  if (!withType) return web::ErrBadRequest.With(text);
  return web::ErrBadRequest.With(text, fmt::format("请检查请求类型 {}", c.GetHeader("Content-Type")));
}

// The body as JSON whatever the method and declared length; an empty body is a failure.
template <class In>
std::optional<web::BindError> BindBody(http::Context& c, In& in) {
  if (web::JSONBodyTooLarge(c)) return web::BindError{std::nullopt, std::string(web::kBodyTooLarge)};
  if (auto r = jsonx::Unmarshal(c.Body(), in); !r) return web::BindError{std::move(r.error()), {}};
  return std::nullopt;
}

std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

class Service {
 public:
  explicit Service(Usecase& uc) : core_(&uc) {}

  void findService(http::Context& c) const {
    findServiceInput in;
    if (auto e = web::form::Bind(c.Queries(), in))
      return web::Fail(c, BindFailure(c, web::BindError{std::nullopt, std::move(*e)}, true));
    std::string kind;
    const std::string name = Upper(in.Name);
    if (name == "CMS") kind = "center-management-service";
    else if (name == "VAZ") kind = "stream-media-service";
    else return web::Fail(c, web::ErrBadRequest.Msg("不支持的 name").With("当前仅支持 cms, vaz"));
    auto found = core_->Lookupd.FindService(kind, "");
    if (!found) return web::Fail(c, found.error());
    serviceItems out;
    if (!found->empty()) out.Items = std::move(*found);
    web::Success(c, out);
  }

  void ChangeService(http::Context& c) const {
    changeServiceInput in;
    if (auto e = BindBody(c, in)) return web::Fail(c, BindFailure(c, *e, true));
    if (!core_->Device) return web::Fail(c, web::ErrNotFound.Msg("设备不存在"));
    if (auto st = core_->Device->ChangeService(conc::Context(), in.DeviceID, in.CMSID, in.SMSID); !st)
      return web::Fail(c, st.error());
    web::Success(c, deviceIDOutput{in.DeviceID});
  }

  std::expected<streamsOutput, web::Error> findStreams(http::Context& c, media::FindStreamsInput* in) const {
    std::string id(c.Param("id"));
    if (!ValidPathID(id)) return std::unexpected(web::ErrBadRequest.Msg("ID格式有误"));
    if (!core_->Device) return std::unexpected(web::ErrServer.Msg("没有可用流媒体"));
    auto got = core_->Device->FenwoFindStreams(id, *in, LanIP());
    if (!got) return std::unexpected(got.error());
    return streamsOutput{std::move(got->first), got->second};
  }

  void pullDeviceStatus(http::Context& c) const {
    deviceStatusInput in;
    if (auto e = BindBody(c, in)) return web::Fail(c, BindFailure(c, *e, false));
    if (core_->Device) {
      std::vector<std::string> ids;
      if (in.DeviceIDs) ids = *in.DeviceIDs;
      if (auto st = core_->Device->PushDeviceStatus(ids); !st)
        return web::Fail(c, st.error());
    }
    web::Success(c, in);
  }

  std::expected<vazOutput, std::string> findVAZ(http::Context& c, noInput*) const {
    vazOutput out;
    if (!core_->Lookupd) return out;
    out.Items = core_->Lookupd.FindVAZ(c.Req().tls);
    for (auto& row : out.Items) {
      auto cfg = brisal::GetConfig(row->Intranet + ":" + std::to_string(row->HTTPPort));
      if (!cfg) return std::unexpected(cfg.error());
      row->Storage = (*cfg)->Storage;
    }
    return out;
  }

  void findSubscriptions(http::Context& c) const {
    std::string id(c.Param("id")), name(c.Param("name"));
    if (name.empty()) return web::Fail(c, web::ErrBadRequest.Msg("stream_name 不能为空"));
    if (id.empty()) return web::Fail(c, web::ErrBadRequest.Msg("vaz_id 不能为空"));
    if (!ValidPathID(id) || !ValidPathID(name)) return web::Fail(c, web::ErrBadRequest.Msg("ID格式有误"));
    if (!core_->Device) return web::Fail(c, web::ErrServer.Msg("没有可用流媒体"));
    auto got = core_->Device->FindSubscriptions(id, name, LanIP());
    if (!got) return web::Fail(c, got.error());
    web::Success(c, subscriptionsOutput{std::move(*got)});
  }

 private:
  std::string LanIP() const { return core_->Conf ? core_->Conf->Server.HTTP.LanIP : std::string(); }

  Usecase* core_;
};

}  // namespace

void registerService(http::RouterGroup& r, Usecase& uc, std::vector<http::HandlerFunc> handlers) {
  auto s = std::make_shared<const Service>(uc);
  plugin::Log recorder(uc.Bzlog);
  http::RouterGroup g = r.GroupChain("/services", std::move(handlers));
  auto plain = [s](void (Service::*m)(http::Context&) const) -> http::HandlerFunc {
    return [s, m](http::Context& c) { ((*s).*m)(c); };
  };
  // The recorder runs the handler inside it and writes its entry after the answer.
  auto logged = [&](std::string remark, http::HandlerFunc h) {
    return http::HandlersChain{recorder.RecordLog(std::move(remark)), std::move(h)};
  };
  auto admin = [&](std::string remark, http::HandlerFunc h) {
    return http::HandlersChain{web::AuthLevel(2), recorder.RecordLog(std::move(remark)), std::move(h)};
  };
  g.HandleChain("GET", "", {plain(&Service::findService)});
  // Which stream server serves a device, and status pushes to integrations: administrators.
  g.HandleChain("PUT", "/devices", admin("更改设备绑定的服务", plain(&Service::ChangeService)));
  // A stream server's streams and their viewers span every channel: administrators only.
  g.HandleChain("GET", "/:id/streams", {web::AuthLevel(2), web::WarpH([s](http::Context& c, media::FindStreamsInput* in) {
                  return s->findStreams(c, in);
                })});
  g.HandleChain("POST", "/devices/status/push", admin("推送设备状态", plain(&Service::pullDeviceStatus)));
  g.HandleChain("GET", "/vaz", logged("查询流媒体流服务列表", web::WarpH([s](http::Context& c, noInput* in) {
                                        return s->findVAZ(c, in);
                                      })));
  g.HandleChain("GET", "/:id/streams/:name/subscriptions",
                admin("查询订阅者列表", plain(&Service::findSubscriptions)));
}

}  // namespace api
