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
