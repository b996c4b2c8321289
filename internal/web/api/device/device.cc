#include "internal/web/api/device/device.h"

#include "internal/core/media/core.h"
#include "lib/pkg/conc/go.h"

namespace api {

NotifyDeps DeviceNotifyDeps(std::shared_ptr<media::Core> dev, const conf::Bootstrap* bc) {
  NotifyDeps d;
  d.conf = bc;
  d.liver = [dev](const std::string& protocol) -> media::Liver* {
    auto l = media::Iface<media::Liver>{dev.get()}.Get(protocol);
    return l ? l->get() : nullptr;  // the bridges live as long as the core
  };
  d.channelIDByBID = [dev](const std::string& device, const std::string& bid) -> std::optional<std::string> {
    auto r = dev->GetChannelByBID(device, bid);
    if (!r || !r->second) return std::nullopt;
    return r->first.ID;
  };
  // A player with a valid token: its channel's stream is made sure of off the request thread.
  d.play = [dev](const NotifyPlay& in) {
    conc::Go(
        [dev, in] {
          media::Core::PlayInput p;
          p.ChannelID = in.ChannelID;
          p.Network = in.Network;
          p.ActiveSecond = in.ActiveSeconds;
          p.Reason = in.Reason;
          (void)dev->Play(conc::Context(), std::move(p));
        },
        "fenwoSubscriptionNotify");
  };
  return d;
}


void registerDevice(http::RouterGroup& r, Usecase& uc, std::vector<http::HandlerFunc> chain) {
  (void)chain;
  // The stream server's reports and player starts (public: the sender is checked instead).
  if (uc.Device) RegisterVazNotify(r, DeviceNotifyDeps(uc.Device, uc.Conf));
}

}  // namespace api
