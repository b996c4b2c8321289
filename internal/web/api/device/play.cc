// Live play and stop of a channel, and the stop of a device's record playback.
#include <algorithm>

#include "internal/web/api/device/device_api.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/token.h"

namespace api {

Reply<playOutput> DeviceAPI::play(http::Context& c, media::Core::PlayInput* in) const {
  in->IsHTTPS = c.Req().tls;
  in->Auth = uc_->Conf && uc_->Conf->Server.EnabledPullStreamAuth;
  in->Reason = "用户播放";
  if (auto id = c.Param("id"); !id.empty()) in->ChannelID = std::string(id);
  if (!ValidID(in->ChannelID)) return std::unexpected(web::ErrBadRequest.Msg("ID格式有误"));
  auto address = core_->Play(conc::Context(), *in);
  if (!address) return std::unexpected(address.error());
  return playOutput{in->ChannelID, std::move(*address)};
}

Reply<stopLiveOutput> DeviceAPI::stopLive(http::Context& c, Empty*) const {
  std::string id(c.Param("id"));
  if (!ValidID(id)) return std::unexpected(web::ErrBadRequest.Msg("ID格式有误"));
  if (auto st = core_->StopPlay(conc::Context(), id); !st) return std::unexpected(web::ErrDevice.Msg(st.error().Text()));
  return stopLiveOutput{id};
}

void DeviceAPI::stopRecord(http::Context& c) const {
  std::string id(c.Param("id"));
  std::string ssrc = c.Query("ssrc");
  // Nothing to stop for an id or SSRC that could not name a playback.
  if (ValidID(id) && ssrc.size() <= kMaxIDLen) {
    if (auto st = core_->StopRecord(conc::Context(), id, ssrc); !st)
      slog::Error("StopRecord", slog::String("err", st.error().Text()));
  }
  web::Success(c, channelIDOutput{id});
}

}  // namespace api
