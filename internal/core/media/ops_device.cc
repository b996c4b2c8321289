// ONVIF queries, discovery, GB28181 subscriptions and catalog refresh: each finds the bridge of
// the protocol and hands the request on.
#include <boost/asio/awaitable.hpp>

#include "internal/core/media/await.h"
#include "internal/core/media/core_internal.h"

namespace media {

// The request type picks a member function of the ONVIF controller, and one shared call below runs
// it. An unknown type is no error: it succeeds with an empty optional, even when no ONVIF
// controller is set, because that branch returns first.
Res<std::optional<std::string>> Core::GetONVIF(conc::Context, const GetONVIFInput& in) {
  using Query = asio::awaitable<Expected<std::string>> (OnvifControler::*)(std::string);
  Query q = nullptr;
  if (in.Type == "GetCapabilities")
    q = &OnvifControler::GetCapabilities;
  else if (in.Type == "GetDeviceInformation")
    q = &OnvifControler::GetDeviceInformation;
  else if (in.Type == "GetNetworkInterfaces")
    q = &OnvifControler::GetNetworkInterfaces;
  else
    return std::optional<std::string>{};
  if (!ONVIF) return std::unexpected(web::ErrDevice.Msg(kErrUnknownProtocol));
  // q cannot be null here: each branch above either set it or returned.
  auto r = Await((ONVIF.get()->*q)(in.DeviceID));
  if (!r) return std::unexpected(web::ErrDevice.Msg(r.error()));
  return std::optional<std::string>(std::move(*r));
}

Res<std::vector<DeviceHost>> Core::Discover() {
  // The type needs its namespace: inside a member of Core, plain Discover names this method and
  // hides the type.
  auto d = Iface<media::Discover>{this}.Get("onvif");
  if (!d) return std::unexpected(web::ErrDevice.Msg(d.error()));
  auto hosts = (*d)->Discovery();
  if (!hosts) return std::unexpected(web::ErrDevice.Msg(hosts.error()));
  return std::move(*hosts);
}

void Core::RefreshDeviceList() {
  // Without an "onvif" bridge nothing happens, and the void result tells the caller nothing.
  if (auto d = Iface<media::Discover>{this}.Get("onvif"); d) (*d)->RefreshDeviceList();
}

// Stores the wanted subscriptions, then switches all three at the device (a false flag cancels).
Status Core::SetSubscribe(const std::string& deviceID, const SetSubscribesInput& in) {
  Device dev;
  // The wishes are stored before the device is asked. If the device then refuses, the call fails
  // but the new flags and ids stay stored.
  auto r = store_->UpdateDevice(dev, deviceID, [&](Device& d) {
    d.GB.CatelogSubscribe = in.Catelog;
    d.GB.AlarmSubscribe = in.Alarm;
    d.GB.PositionSubscribe = in.Position;
    d.GB.NotifyURL = in.NotifyURL;
    d.GB.StorageID = in.StorageID;
    d.GB.StrategyID = in.StrategyID;
  });
  if (!r) {
    if (NotFound(r.error())) return std::unexpected(web::ErrNotFound);
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.UpdateDevice(&dev, deviceID)", Text(r.error())));
  }
  if (!deviceID.empty()) {
    if (auto g = store_->GetDevice(dev, deviceID); !g)
      return std::unexpected(
          web::ErrStore.Withf("err[{}] := c.store.GetDevice(&dev, deviceID[{}])", Text(g.error()), deviceID));
  }
  // The stored protocol of the device picks the bridge, so dev has to be loaded by now.
  auto sub = Iface<Subscriber>{this}.Get(dev.Protocol);
  if (!sub) return std::unexpected(web::ErrDevice.Msg(sub.error()));
  std::vector<asio::awaitable<Result>> calls;
  calls.push_back((*sub)->SubscribeCatalog(dev.ID, in.Catelog));
  calls.push_back((*sub)->SubscribePosition(dev.ID, in.Position));
  calls.push_back((*sub)->SubscriteAlarm(dev.ID, "", in.Alarm));
  // Results are checked in the order the calls were pushed. If position and alarm both fail, the
  // caller gets the position error.
  for (auto& res : AwaitAll(std::move(calls)))
    if (!res) return std::unexpected(web::ErrDevice.Msg(res.error()));
  return {};
}

Res<BatchHandleOutput> Core::SetSubscribes(conc::Context, const SetSubscribesInput& in) {
  BatchHandleOutput out;
  // SetSubscribe's outcome for an id goes into out through DoBatchHandle. This method itself
  // always succeeds, so the caller reads failures from the output.
  for (const auto& id : in.DeviceIDs) DoBatchHandle(out, id, [&] { return SetSubscribe(id, in); });
  return out;
}

Status Core::RefreshCatalog(conc::Context, const std::string& deviceID) {
  Device dev;
  // A missing device gets its own answer, apart from a store that failed.
  if (auto r = store_->GetDevice(dev, deviceID); !r) {
    if (NotFound(r.error())) return std::unexpected(web::ErrNotFound.Msg("设备不存在"));
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.GetDevice(&dev, deviceID[{}])", Text(r.error()), deviceID));
  }
  auto ctl = Iface<DeviceControler>{this}.Get(dev.Protocol);
  if (!ctl) return std::unexpected(web::ErrDevice.Msg(ctl.error()));
  if (auto r = Await((*ctl)->RefreshCatalog(deviceID)); !r) return std::unexpected(web::ErrDevice.Msg(r.error()));
  return {};
}

}  // namespace media
