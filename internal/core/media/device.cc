#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "internal/core/media/await.h"
#include "internal/core/media/core_internal.h"
#include "lib/pkg/orm/time.h"

namespace media {

namespace {

bool IsNumeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string IDPrefix(std::string_view protocol) {
  if (protocol == "PULL") return "P";
  if (protocol == "PUSH") return "R";
  if (protocol == "ONVIF") return "O";
  if (protocol == "HIKSDK") return "H";
  if (protocol == "GB28181") return "";
  return "U";
}

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::expected<void, std::string> CheckPullURL(std::string_view url) {
  if (url.empty()) return std::unexpected("拉流地址不能为空");
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return std::unexpected("拉流地址格式错误");
  const std::string scheme = LowerCopy(u->scheme());
  if (u->encoded_host().empty()) return std::unexpected("拉流地址缺少主机");
  if (scheme == "rtsp" || scheme == "rtmp" || scheme == "srt") return {};
  // The relay pull has no TLS client: such a device could come online but never play.
  if (scheme == "rtsps" || scheme == "rtmps")
    return std::unexpected("不支持的拉流协议: " + scheme + " (支持 rtsp、rtmp、srt，以及 http(s) 的 .flv 或 .m3u8 地址)");
  if (scheme == "http" || scheme == "https") {
    const std::string path = LowerCopy(u->encoded_path());
    if (path.ends_with(".flv") || path.ends_with(".m3u8")) return {};
    return std::unexpected("http 拉流地址只支持 .flv 或 .m3u8");
  }
  return std::unexpected("不支持的拉流协议: " + scheme);
}

// The add-device body as a device record, by the protocol in any case.
static std::expected<Device, std::string> ToDevices(
    const CreateDeviceInput& in,
    const std::function<std::expected<void, std::string>(std::string_view, sys::Info&)>& ip2info) {
  const std::string p = Upper(in.Protocol);
  Device d;
  d.Name = in.Name;
  d.Protocol = in.Protocol;
  d.Remark = in.Remark;
  if (p == "GB28181") {
    d.ID = in.Code;
    d.GBCode = in.Code;
    d.Network = in.Network;
    d.Username = in.Username;
    d.Password = in.Password;
    d.MediaTransport = in.MediaTransport;
    return d;
  }
  if (p == "ONVIF") {
    d.Network = "LAN";
    d.Username = in.Username;
    d.Password = in.Password;
    d.MediaTransport = in.MediaTransport;
    d.IP = in.IP;
    d.Port = in.Port;
    sys::Info info;
    if (ip2info(in.IP, info)) d.Addr = info.Addr;
    return d;
  }
  if (p == "PULL" || p == "PUSH") {
    d.Network = in.Network;
    return d;
  }
  return std::unexpected("不支持的设备类型");
}

std::string Core::pushAddr(const Device& dev, const Channel& ch) {
  auto vaz = lookupdCore_.BestVAZ();
  if (!vaz) return {};
  return "rtmp://" + vaz->GetRTPIP(dev.Network) + ":" + vaz->RTMPAddr + "/live/" + ch.GetStreamName();
}

// Steps up to storing the device and its single channel; the bridges are told by AddDevice.
Res<Core::AddDeviceOutput> Core::addDeviceStored(const CreateDeviceInput& in, int64_t uid) {
  auto conv = ToDevices(in, shared_->ip2info);
  if (!conv) return std::unexpected(web::ErrBadRequest.Msg(conv.error()));
  Device d = std::move(*conv);
  if (d.MediaTransport.empty()) d.MediaTransport = "TCP";
  d.ISPlatform = in.IsPlatform;
  d.UID = uid;
  d.URL = in.URL;
  if (Upper(in.Protocol) == "PULL") {
    if (auto ok = CheckPullURL(in.URL); !ok) return std::unexpected(web::ErrBadRequest.Msg(ok.error()));
  }
  if (d.ID.empty()) d.ID = orm::GenerateRandomString(12);
  if (in.Protocol == "PUSH" || in.Protocol == "PULL") d.ChannelCount = 1;
  if (in.Protocol == "GB28181" && !IsNumeric(d.GBCode)) return std::unexpected(web::ErrBadRequest.Msg("国标编码格式错误"));
  d.ID = IDPrefix(d.Protocol) + d.ID;

  if (auto r = store_->CreateDevice(d); !r) {
    auto e = r.error() == orm::ErrDuplicatedKey ? web::ErrBadRequest.Msg("设备已存在") : web::ErrStore;
    return std::unexpected(e.Withf("err[{}] := c.store.CreateDevice(&device)", Text(r.error())));
  }
  AddDeviceOutput out;
  if (in.Protocol == "PULL" || in.Protocol == "PUSH") {
    Channel ch;
    ch.ID = FirstChannelID(d.ID);
    ch.BID = ch.ID;
    ch.Enabled = true;
    ch.Name = d.Name;
    ch.DeviceID = d.ID;
    ch.Protocol = d.Protocol;
    ch.IP = d.IP;
    ch.Port = d.Port;
    ch.Username = d.Username;
    ch.Password = d.Password;
    ch.Transport = d.MediaTransport;
    if (auto r = store_->SaveChannel(ch); !r) log_.Error("create channel failed", slog::Err(Text(r.error())));
    if (in.Protocol == "PUSH") {
      auto vaz = lookupdCore_.BestVAZ();
      if (!vaz) return std::unexpected(web::ErrServer.Msg(vaz.error()));  // device and channel stay
      out.rtmp_addr = "rtmp://" + vaz->GetRTPIP(d.Network) + ":" + vaz->RTMPAddr + "/live/" + ch.GetStreamName();
    }
  }
  out.device = std::move(d);
  return out;
}

Res<Core::AddDeviceOutput> Core::AddDevice(const CreateDeviceInput& in, int64_t uid) {
  auto out = addDeviceStored(in, uid);
  if (!out) return out;
  const Device& d = out->device;
  std::unique_ptr<Devicer> input;
  if (in.Protocol == "PUSH") {
    input = std::make_unique<PushInput>(d.ID);
  } else if (in.Protocol == "PULL") {
    input = std::make_unique<PullInput>(d.ID, d.URL, std::string(kEventAdd));
  } else if (in.Protocol == "ONVIF") {
    input = std::make_unique<OnvifDeviceInput>(OnvifInput(d, OnvifAddr(d), kEventAdd));
  } else {
    return out;  // GB28181 devices register by themselves
  }
  auto adder = Iface<Adder>{this}.Get(in.Protocol);
  if (!adder) return std::unexpected(web::ErrDevice.Msg(adder.error()));
  if (auto r = Await((*adder)->AddNewDevice(*input)); !r) {
    (void)store_->DeleteDevice(d.ID, [] { return orm::Status{}; });
    return std::unexpected(web::ErrDevice.Msg(r.error()));
  }
  return out;
}

Res<Device> Core::EditDevice(const EditDeviceInput& in, const std::string& deviceID) {
  Device stored;
  if (auto r = store_->GetDevice(stored, deviceID); !r) {
    if (NotFound(r.error()))
      return std::unexpected(web::ErrNotFound.Msg("设备不存在").Withf("c.store.GetDevice(&device, deviceID[{}])", deviceID));
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.GetDevice(&device, deviceID[{}])", Text(r.error()), deviceID));
  }
  // The device's own secrets come back masked in replies: a masked or empty value keeps them.
  const bool keepPassword = !in.Has("password") || in.Password.empty() || in.Password == MaskedPassword(stored.Password);
  const bool keepURL = !in.Has("url") || (!stored.URL.empty() && in.URL == MaskURLCredentials(stored.URL));
  const std::string url = keepURL ? stored.URL : in.URL;
  if (Upper(stored.Protocol) == "PULL" && !keepURL) {
    if (auto ok = CheckPullURL(url); !ok) return std::unexpected(web::ErrBadRequest.Msg(ok.error()));
  }
  // The transport every play of the device's channels reads: the same value the transport
  // route sets, on the device and on each of its channels.
  std::string transport = stored.MediaTransport;
  if (in.Has("media_transport") && !in.MediaTransport.empty()) {
    transport = Upper(in.MediaTransport);
    if (transport != "TCP" && transport != "TCPA" && transport != "UDP")
      return std::unexpected(web::ErrBadRequest.Msg("媒体传输方式只能是 UDP、TCP 或 TCPA").Withf("media_transport={}", in.MediaTransport));
  }
  Device dev;
  auto r = store_->UpdateDevice(dev, deviceID, [&](Device& d) {
    if (in.Has("name")) d.Name = in.Name;
    if (in.Has("remark")) d.Remark = in.Remark;
    if (in.Has("ip")) d.IP = in.IP;
    if (in.Has("port")) d.Port = in.Port;
    if (in.Has("network")) d.Network = in.Network;
    d.MediaTransport = transport;
    if (!keepPassword) d.Password = in.Password;
    d.URL = url;
    if (in.Has("is_platform")) d.ISPlatform = ParseBoolWord(in.IsPlatform);
  });
  if (!r)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.UpdateDevice(data, deviceID[{}])", Text(r.error()), deviceID));
  if (transport != stored.MediaTransport) {
    if (auto chs = store_->UpdateChannelMediaTransport(deviceID, transport); !chs)
      return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.UpdateChannelMediaTransport(deviceID[{}])",
                                                 Text(chs.error()), deviceID));
  }

  if (stored.Protocol == "PULL") {
    auto adder = Iface<Adder>{this}.Get(stored.Protocol);
    if (!adder) return std::unexpected(web::ErrDevice.Msg(adder.error()));
    if (auto a = Await((*adder)->AddNewDevice(PullInput(deviceID, dev.URL, std::string(kEventEdit)))); !a) {
      (void)store_->DeleteDevice(deviceID, [] { return orm::Status{}; });
      return std::unexpected(web::ErrDevice.Msg(a.error()));
    }
  } else if (stored.Protocol == "ONVIF") {
    auto adder = Iface<Adder>{this}.Get(stored.Protocol);
    if (!adder) return std::unexpected(web::ErrDevice.Msg(adder.error()));
    // Host and port as when the device was added: the bare address would move it to port 80.
    if (auto a = Await((*adder)->AddNewDevice(OnvifInput(dev, OnvifAddr(dev), kEventEdit))); !a)
      return std::unexpected(web::ErrDevice.Msg(a.error()));
  }
  return dev;
}

Status Core::DeleteDevice(conc::Context, const std::string& id, const std::vector<DeleteDeviceHook>& hooks) {
  if (id.empty()) return std::unexpected(web::ErrBadRequest.Msg("设备 ID 不能为空"));
  Device dev;
  if (auto r = store_->GetDevice(dev, id); !r) {
    if (NotFound(r.error())) return {};
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.GetDevice(&dev, id[{}])", Text(r.error()), id));
  }
  std::vector<std::string> channelIDs;
  if (auto ids = store_->FindChannelIDByDeviceID(id); ids)
    channelIDs = std::move(*ids);
  else
    log_.Error("FindChannels", slog::Err(Text(ids.error())));
  if (auto r = store_->DeleteDevice(id, [] { return orm::Status{}; }); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.DeleteDevice(id[{}])", Text(r.error()), id));
  log_.Debug("sdk 删除设备信息", slog::String("deviceID", id));
  if (shared_ && shared_->channelsDeleted) shared_->channelsDeleted(id, channelIDs);
  auto del = Iface<Delter>{this}.Get(dev.Protocol);
  if (!del) return std::unexpected(web::ErrDevice.Msg(del.error()));
  (void)Await((*del)->DeleteDevice(id));
  for (const auto& h : hooks)
    if (h) h(id, channelIDs);
  return {};
}

void Core::OnChannelsDeleted(DeleteDeviceHook hook) {
  if (shared_) shared_->channelsDeleted = std::move(hook);
}

Res<BatchHandleOutput> Core::BatchDeleteDevice(conc::Context ctx, int64_t, const std::vector<std::string>& ids,
                                               const std::vector<DeleteDeviceHook>& hooks) {
  if (ids.empty()) return std::unexpected(web::ErrBadRequest.With("请求参数不能为空"));
  BatchHandleOutput out;
  for (const auto& id : ids) DoBatchHandle(out, id, [&] { return DeleteDevice(ctx, id, hooks); });
  return out;
}

}  // namespace media
