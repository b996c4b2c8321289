#include <charconv>
#include <set>

#include "internal/core/media/core_internal.h"

namespace media {

Res<std::pair<std::vector<GetDeviceOutput>, int64_t>> Core::FindDevices(const FindDevicesInput& in) {
  std::vector<GetDeviceOutput> devices;
  auto total = store_->FindDevices(devices, in);
  if (!total)
    return std::unexpected(
        web::ErrStore.Withf("total, err[{}] := c.store.FindDevices(&devices, input)", Text(total.error())));
  // A pushed device's address, as its creation gave it.
  for (auto& d : devices) {
    if (d.Protocol != "PUSH") continue;
    Channel ch;
    ch.ID = FirstChannelID(d.ID);
    ch.DeviceID = d.ID;
    ch.Protocol = d.Protocol;
    d.RTMPAddr = pushAddr(d, ch);
  }
  return std::pair{std::move(devices), *total};
}

Res<std::pair<std::vector<Channel>, int64_t>> Core::FindChannels(conc::Context, const FindChannelsInput& in) {
  std::vector<Channel> channels;
  auto total = store_->FindChannels(channels, in);
  if (!total)
    return std::unexpected(
        web::ErrStore.Withf("total, err[{}] := c.store.FindChannels(&channels, input)", Text(total.error())));
  std::map<std::string, std::optional<Device>> devices;  // loaded once per device
  for (auto& ch : channels) {
    ch.Transport = NormalizeTransport(ch.Transport);
    ch.Playing = ChannelPlaying(ch.DeviceID, ch.BID, ch.Protocol);
    ch.SetIsDir();
    auto [it, fresh] = devices.try_emplace(ch.DeviceID);
    if (fresh) {
      Device d;
      if (store_->GetDevice(d, ch.DeviceID)) it->second = std::move(d);
    }
    if (it->second && !it->second->Status) {
      ch.Status = false;
      ch.Playing = false;
    }
    if (!ch.Status) ch.Playing = false;
    if (in.PlanID > 0 && rmsCore_) {
      auto n = rmsCore_->CountPlanWithChannels(in.PlanID, ch.ID);
      if (n)
        ch.RecordPlanEnabled = *n > 0;
      else
        log_.Error("CountPlanWithChannels", slog::Err(n.error()));
    }
    if (!in.CascadeID.empty() && cascadeCore_) {
      auto n = cascadeCore_->CountCascadeWithChannels(in.CascadeID, ch.ID);
      if (n) {
        ch.CascadeShareEnabled = n->N > 0;
        ch.CustomID = n->CustomID;
      } else {
        log_.Error("CountCascadeWithChannels", slog::Err(n.error()));
      }
    }
    if (ch.Protocol == "PUSH") ch.URL = pushAddr(it->second ? *it->second : Device{}, ch);
  }
  return std::pair{std::move(channels), *total};
}

std::pair<Channel, std::optional<web::Error>> Core::EditChannelPTZType(const std::string& channelID,
                                                                       const std::string& ptzType) {
  Channel ch;
  if (auto r = store_->GetChannel(ch, channelID); !r) {
    if (NotFound(r.error()))
      return {ch, web::ErrNotFound.Msg("设备不存在").Withf("c.store.GetChannel(&channel, channelID)[{}])", channelID)};
    return {ch, web::ErrStore.Withf("err[{}] := c.store.GetChannel(&channel, channelID)[{}])", Text(r.error()),
                                    channelID)};
  }
  int64_t t = 0;
  auto [p, ec] = std::from_chars(ptzType.data(), ptzType.data() + ptzType.size(), t);
  if (ec != std::errc() || p != ptzType.data() + ptzType.size()) t = 0;
  if (auto r = store_->UpdateChannelPTZType(channelID, t); !r) return {ch, web::ErrDevice.Msg(Text(r.error()))};
  ch.PTZType = t;
  return {ch, std::nullopt};
}

Res<Core::DeviceData> Core::GetDeviceData() {
  FindDevicesInput in;
  in.PagerFilter.Page = 1;
  in.PagerFilter.Size = 99999;
  DeviceData out;
  auto total = store_->FindDevices(out.devices, in);
  if (!total)
    return std::unexpected(web::ErrNotFound.Msg("查询设备列表失败！")
                               .Withf("err[{}] := c.store.FindDevices(&devices, FindDevicesInput{{}})",
                                      Text(total.error())));
  if (*total == 0) return DeviceData{};
  for (const auto& d : out.devices)
    if (d.Status) ++out.online;
  out.total = *total;
  return out;
}

Res<Core::ChannelData> Core::GetChannelData() {
  FindChannelsInput in;
  in.PagerFilter.Page = 1;
  in.PagerFilter.Size = 99999;
  std::vector<Channel> channels;
  auto total = store_->FindChannels(channels, in);
  if (!total)
    return std::unexpected(web::ErrNotFound.Msg("查询通道列表失败！")
                               .Withf("err[{}] :=  c.store.FindChannels(&channels, FindChannelsInput{{}})",
                                      Text(total.error())));
  std::map<std::string, bool> online;  // device id -> online, for the devices loaded
  ChannelData out;
  for (const auto& ch : channels) {
    if (!ch.Status) continue;
    auto it = online.find(ch.DeviceID);
    if (it == online.end()) {
      Device d;
      if (auto r = store_->GetDevice(d, ch.DeviceID); !r) {
        log_.Error("查询对应设备失败！", slog::Err(Text(r.error())), slog::String("deviceID", ch.DeviceID));
        continue;  // tried again at the device's next channel
      }
      it = online.emplace(ch.DeviceID, d.Status).first;
    }
    if (it->second) ++out.online;
  }
  out.total = *total;
  out.offline = out.total - out.online;
  return out;
}

Status Core::ChangeService(conc::Context, const std::string& deviceID, const std::string& cmsID,
                           const std::string& serviceID) {
  Device dev;
  if (auto r = store_->GetDevice(dev, deviceID); !r) {
    if (NotFound(r.error()))
      return std::unexpected(
          web::ErrNotFound.Msg("设备不存在").Withf("err[{}] := c.store.GetDevice(&dev, deviceID[{}])", Text(r.error()),
                                                  deviceID));
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.GetDevice(&dev, id)", Text(r.error())));
  }
  if (auto r = lookupdCore_.Save(deviceID, serviceID); !r) return std::unexpected(r.error());
  (void)cmsID;
  // Nothing consumes the rebound devices yet: a full queue drops the newest and counts it
  // rather than holding the request forever.
  if (!shared_->delCh.TrySend(dev)) {
    auto n = ++shared_->delDropped;
    log_.Warn("ChangeService: rebound device not queued", slog::String("device_id", deviceID), slog::Uint("dropped", n));
  }
  return {};
}

Res<Core::GBDeviceConfig> Core::GetGBDeviceConfig(conc::Context, const std::string&) { return GBDeviceConfig{}; }

Status Core::EditGBDeviceConfig(conc::Context, const std::string&, const GBDeviceConfig&) { return {}; }

void Core::SetService(conc::Context, const std::string&, const std::string&) { throw std::logic_error("待实现"); }

Status Core::PeltraMQEditDeviceInfo(const Device& msg) {
  if (msg.ID.empty()) return {};
  log_.Debug("设备更新", slog::String("device_id", msg.ID));
  Device dev;
  const std::string protocol = Upper(msg.Protocol);
  auto r = store_->SaveDevice(dev, msg.ID, [&](Device& d) {
    d.Protocol = protocol;
    if (protocol == "GB28181")
      d.Remark = msg.Name;
    else
      d.Name = msg.Name;
    d.ID = msg.ID;
    d.Username = msg.Username;
    d.Password = msg.Password;
    d.IP = msg.IP;
    d.Port = msg.Port;
    d.MediaTransport = "TCP";
  });
  if (!r) return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.SaveDevice(dev)", Text(r.error())));
  if (protocol == "PLSDK" || protocol == "HIKSDK" || protocol == "GB28181" || protocol == "EHOME") {
    log_.Debug("推送设备状态", slog::String("device_id", dev.ID));
    if (cache_) {
      if (auto p = cache_->PushDeviceStatus(dev.ID, dev.Status, dev.Model, dev.Version); !p)
        log_.Error("PushDeviceStatus", slog::Err(p.error().message));
    }
  } else {
    log_.Debug("不支持的协议", slog::String("protocol", protocol), slog::String("device_id", dev.ID));
  }
  return {};
}

}  // namespace media
