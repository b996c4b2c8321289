#include "internal/web/api/e2e_routes.h"

#include <stdexcept>

#include "internal/core/media/core.h"
#include "lib/pkg/web/response.h"

namespace api {
namespace {

struct EchoInput {
  std::string name;
  std::int64_t size = 0;
};

struct PlayBody {
  std::int64_t active_second = 0;
};

struct PlayOutput {
  std::string channel_id;
  std::map<std::string, std::string> address;
};

struct Empty {};

}  // namespace
}  // namespace api

OMB_REFLECT(api::EchoInput, OMB_FIELD(api::EchoInput, name, "Name", R"(json:"name")"),
            OMB_FIELD(api::EchoInput, size, "Size", R"(json:"size")"));
OMB_REFLECT(api::PlayBody, OMB_FIELD(api::PlayBody, active_second, "ActiveSecond", R"(json:"active_second")"));
OMB_REFLECT(api::PlayOutput, OMB_FIELD(api::PlayOutput, channel_id, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(api::PlayOutput, address, "Address", R"(json:"address")"));
OMB_REFLECT(api::Empty);
OMB_REFLECT(media::CreateDeviceInput, OMB_FIELD(media::CreateDeviceInput, SN, "SN", R"(json:"sn")"),
            OMB_FIELD(media::CreateDeviceInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(media::CreateDeviceInput, Remark, "Remark", R"(json:"remark")"),
            OMB_FIELD(media::CreateDeviceInput, AreaID, "AreaID", R"(json:"area_id")"),
            OMB_FIELD(media::CreateDeviceInput, Protocol, "Protocol", R"(json:"protocol")"),
            OMB_FIELD(media::CreateDeviceInput, Network, "Network", R"(json:"network")"),
            OMB_FIELD(media::CreateDeviceInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(media::CreateDeviceInput, Password, "Password", R"(json:"password")"),
            OMB_FIELD(media::CreateDeviceInput, MediaTransport, "MediaTransport", R"(json:"media_transport")"),
            OMB_FIELD(media::CreateDeviceInput, Port, "Port", R"(json:"port")"),
            OMB_FIELD(media::CreateDeviceInput, URL, "URL", R"(json:"url")"),
            OMB_FIELD(media::CreateDeviceInput, IP, "IP", R"(json:"ip")"),
            OMB_FIELD(media::CreateDeviceInput, Code, "Code", R"(json:"code")"),
            OMB_FIELD(media::CreateDeviceInput, IsPlatform, "IsPlatform", R"(json:"is_platform")"));
OMB_REFLECT(media::EditDeviceInput, OMB_FIELD(media::EditDeviceInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(media::EditDeviceInput, Code, "Code", R"(json:"code")"),
            OMB_FIELD(media::EditDeviceInput, Remark, "Remark", R"(json:"remark")"),
            OMB_FIELD(media::EditDeviceInput, IP, "IP", R"(json:"ip")"),
            OMB_FIELD(media::EditDeviceInput, Port, "Port", R"(json:"port")"),
            OMB_FIELD(media::EditDeviceInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(media::EditDeviceInput, Password, "Password", R"(json:"password")"),
            OMB_FIELD(media::EditDeviceInput, IsPlatform, "IsPlatform", R"(json:"is_platform")"),
            OMB_FIELD(media::EditDeviceInput, URL, "URL", R"(json:"url")"),
            OMB_FIELD(media::EditDeviceInput, MediaTransport, "MediaTransport", R"(json:"media_transport")"),
            OMB_FIELD(media::EditDeviceInput, Network, "Network", R"(json:"network")"));
OMB_REFLECT(media::Core::AddDeviceOutput, OMB_FIELD(media::Core::AddDeviceOutput, device, "Device", R"(json:"device")"),
            OMB_FIELD(media::Core::AddDeviceOutput, rtmp_addr, "RtmpAddr", R"(json:"rtmp_addr")"));

namespace api {

void RegisterE2ERoutes(http::RouterGroup& r, Usecase& uc) {
  r.POST("/e2e/echo", web::WarpH([](http::Context&, EchoInput* in) -> std::expected<EchoInput, web::Error> {
           if (in->name.empty()) return std::unexpected(web::ErrBadRequest.With("name 不能为空"));
           return *in;
         }));
  r.POST("/e2e/throw", [](http::Context&) { throw std::runtime_error("e2e failure"); });
  if (!uc.Device) return;
  auto dev = uc.Device;
  using Err = web::Error;
  r.POST("/e2e/devices",
         web::WarpH([dev](http::Context&, media::CreateDeviceInput* in) -> std::expected<media::Core::AddDeviceOutput, Err> {
           return dev->AddDevice(*in, 222);
         }));
  r.PUT("/e2e/devices/:id",
        web::WarpH([dev](http::Context& c, media::EditDeviceInput* in) -> std::expected<media::Device, Err> {
          return dev->EditDevice(*in, std::string(c.Param("id")));
        }));
  r.DELETE("/e2e/devices/:id", web::WarpH([dev](http::Context& c, Empty*) -> std::expected<Empty, Err> {
             auto st = dev->DeleteDevice(conc::Context(), std::string(c.Param("id")));
             if (!st) return std::unexpected(st.error());
             return Empty{};
           }));
  r.GET("/e2e/devices", web::WarpH([dev](http::Context&, media::FindDevicesInput* in)
                                       -> std::expected<web::PageOutput<std::vector<media::GetDeviceOutput>>, Err> {
          auto got = dev->FindDevices(*in);
          if (!got) return std::unexpected(got.error());
          return web::PageOutput<std::vector<media::GetDeviceOutput>>{got->second, std::move(got->first)};
        }));
  r.GET("/e2e/channels", web::WarpH([dev](http::Context&, media::FindChannelsInput* in)
                                        -> std::expected<web::PageOutput<std::vector<media::Channel>>, Err> {
          auto got = dev->FindChannels(conc::Context(), *in);
          if (!got) return std::unexpected(got.error());
          return web::PageOutput<std::vector<media::Channel>>{got->second, std::move(got->first)};
        }));
  r.POST("/e2e/channels/:id/play",
         web::WarpH([dev, bc = uc.Conf](http::Context& c, PlayBody* in) -> std::expected<PlayOutput, Err> {
           media::Core::PlayInput p;
           p.ChannelID = std::string(c.Param("id"));
           p.ActiveSecond = in->active_second;
           p.Reason = "e2e";
           p.Auth = bc && bc->Server.EnabledPullStreamAuth;
           auto got = dev->Play(conc::Context(), p);
           if (!got) return std::unexpected(got.error());
           return PlayOutput{p.ChannelID, std::move(*got)};
         }));
  r.POST("/e2e/channels/:id/stop", web::WarpH([dev](http::Context& c, Empty*) -> std::expected<Empty, Err> {
           auto st = dev->StopPlay(conc::Context(), std::string(c.Param("id")));
           if (!st) return std::unexpected(st.error());
           return Empty{};
         }));
}

}  // namespace api
