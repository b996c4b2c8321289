#include <nlohmann/json.hpp>

#include "internal/core/media/await.h"
#include "internal/core/media/core_internal.h"
#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/pkg/web/token.h"
#include "pkg/web/auth.h"

namespace media {

namespace {

constexpr int64_t kDefaultAddressLife = 6220800;  // 72 days

// The play request as the debug log shows it: the pull address without its credentials.
std::string PlayInputLog(const media::PlayInput& in) {
  nlohmann::ordered_json j;
  j["DeviceID"] = in.DeviceID;
  j["ChannelID"] = in.ChannelID;
  j["VAZStreamID"] = in.VAZStreamID;
  j["RTPIP"] = in.RTPIP;
  j["T"] = in.T;
  j["MediaTransport"] = in.MediaTransport;
  j["KeepAliveURL"] = in.KeepAliveURL;
  j["Explain"] = in.Explain;
  j["ActiveSeconds"] = in.ActiveSeconds;
  j["PULLURL"] = MaskURLCredentials(in.PULLURL);
  return j.dump();
}

web::Error ChannelLoadError(const std::string& channelID, const std::optional<orm::Error>& err) {
  if (!err) return web::ErrNotFound.Msg("通道不存在");
  return web::ErrStore.Withf("err[{}] := c.store.GetChannel(&ch, channelID[{}])", Text(*err), channelID);
}

}  // namespace

std::string NormalizeTransport(std::string_view transport) {
  std::string t = Upper(transport);
  if (t == "UDP" || t == "TCPA") return t;
  return "TCP";
}

// Loads the channel or says why not (ErrNotFound "通道不存在" / ErrStore).
static Res<Channel> LoadChannel(Storer& store, const std::string& channelID) {
  Channel ch;
  auto r = store.GetChannel(ch, channelID);
  if (r) return ch;
  return std::unexpected(ChannelLoadError(channelID, NotFound(r.error()) ? std::nullopt
                                                                          : std::optional<orm::Error>(r.error())));
}

Res<std::map<std::string, std::string>> Core::Play(conc::Context, PlayInput in) {
  auto ch = LoadChannel(*store_, in.ChannelID);
  if (!ch) return std::unexpected(ch.error());
  Device dev;
  if (!store_->GetDevice(dev, ch->DeviceID)) dev = Device{};  // plays as WAN without pull address
  auto vaz = lookupdCore_.BestVAZ();
  if (!vaz) return std::unexpected(web::ErrServer.Msg(vaz.error()));
  auto live = Iface<Liver>{this}.Get(ch->Protocol);
  if (!live) return std::unexpected(web::ErrDevice.Msg(live.error()));

  media::PlayInput p;
  p.DeviceID = ch->DeviceID;
  p.ChannelID = ch->GetID();
  p.VAZStreamID = ch->GetStreamName();
  p.RTPIP = vaz->GetRTPIP(dev.Network);
  p.T = 0;
  p.MediaTransport = NormalizeTransport(ch->Transport);
  p.KeepAliveURL = vaz->GetLocalVAZAddr();
  p.Explain = true;
  p.ActiveSeconds = in.ActiveSecond;
  p.PULLURL = dev.URL;
  log_.Debug("发起直播", slog::Json("input", PlayInputLog(p)), slog::String("reason", in.Reason));

  auto [started, r] = Await((*live)->Play(p, false));
  if (!r) return std::unexpected(web::ErrDevice.Msg(r.error()));
  if (started) {
    auto bid = ch->BID;
    RecordLog(ch->DeviceID, kLiveOn, {WithLogRemark(in.Reason), [bid](DeviceLog& l) { l.BID = bid; }});
  }
  return getStreamPlayURL(ch->GetStreamName(), in.ActiveSecond, in.IsHTTPS, in.Auth, *vaz, in.Network);
}

std::map<std::string, std::string> Core::getStreamPlayURL(const std::string& stream, int64_t activeSecond,
                                                          bool https, bool auth, const conf::VAZ& vaz,
                                                          std::string_view network) const {
  const int64_t life = activeSecond < 1 ? kDefaultAddressLife : activeSecond;
  const std::string expired = gosip::Stamp14(shared_->now() + std::chrono::seconds(life));  // local time
  std::string token;
  if (auth) {
    auto t = web::NewToken(0, 0, 0, stream, vazSecret_, "", 0, std::chrono::seconds(life));
    if (t) token = *t;
  }
  // A viewer on the LAN is given the LAN address; any other the pull address. An empty one
  // falls back to the other address, so no address is handed out without a host.
  const bool lan = Upper(network) == "LAN";
  auto pick = [&](const std::string& wanted, const std::string& other) -> const std::string& {
    return wanted.empty() ? other : wanted;
  };
  const std::string& httpHost = lan ? pick(vaz.LanIP, vaz.WanIP)
                                    : vaz.EnabledWanPull ? pick(vaz.Domain.empty() ? vaz.WanIP : vaz.Domain, vaz.LanIP)
                                                         : pick(vaz.LanIP, vaz.WanIP);
  const std::string& host = lan || !vaz.EnabledWanPull ? pick(vaz.LanIP, vaz.WanIP) : pick(vaz.WanIP, vaz.LanIP);
  const std::string pull = httpHost + ":" + std::to_string(https ? vaz.HTTPSPort : vaz.HTTPPort);
  const std::string base = std::string(https ? "https" : "http") + "://" + pull;
  const std::string wsBase = std::string(https ? "wss" : "ws") + "://" + pull;
  const std::string suffix = auth ? "?token=" + token + "&expired=" + expired : "?expired=" + expired;
  std::map<std::string, std::string> out = {
      {"hls", base + "/hls/ts/" + stream + "/ts-playlist.m3u8" + suffix},
      {"http_flv", base + "/live/" + stream + ".flv" + suffix},
      {"ws_flv", wsBase + "/live/" + stream + ".flv" + suffix},
      {"rtmp", "rtmp://" + host + ":" + vaz.RTMPAddr + "/live/" + stream + suffix},
      {"rtsp", "rtsp://" + host + ":" + vaz.RTSPAddr + "/live/" + stream + suffix},
  };
  // Only what the stream server serves: without its WebRTC the address would answer 404.
  if (!servesWebRTC_ || servesWebRTC_(vaz))
    out["webrtc"] = "webrtc://" + pull + "/webrtc/play/live/" + stream + ".whep" + suffix;
  return out;
}

Status Core::StopPlay(conc::Context, const std::string& channelID) {
  auto ch = LoadChannel(*store_, channelID);
  if (!ch) return std::unexpected(ch.error());
  auto live = Iface<Liver>{this}.Get(ch->Protocol);
  if (!live) return std::unexpected(web::ErrDevice.Msg(live.error()));
  auto [kind, r] = Await((*live)->StopPlay(ch->DeviceID, ch->BID));
  if (r && kind == 0) {
    auto bid = ch->BID;
    RecordLog(ch->DeviceID, kLiveOff, {WithLogRemark("用户停止流"), [bid](DeviceLog& l) { l.BID = bid; }});
  }
  return {};
}

bool Core::ChannelPlaying(const std::string& deviceID, const std::string& channelKey, const std::string& protocol) {
  auto live = Iface<Liver>{this}.Get(protocol);
  if (!live) return false;
  return (*live)->Living(deviceID, channelKey);
}

Res<bool> Core::ChannelStatus(const std::string& deviceID, const std::string& channelID) {
  if (!cache_) return false;
  auto v = cache_->HGet("gbcms:devices", deviceID);
  if (!v) return false;
  auto j = nlohmann::json::parse(*v, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(web::ErrUnmarshal.With("gbcms:devices: invalid JSON"));
  auto it = j.find("Channels");
  if (it == j.end() || !it->is_array()) return false;
  for (const auto& c : *it) {
    if (!c.is_object()) continue;
    auto id = c.find("ChannelID");
    if (id == c.end() || !id->is_string() || id->get<std::string>() != channelID) continue;
    auto st = c.find("Status");
    return st != c.end() && st->is_string() && st->get<std::string>() == "ON";
  }
  return false;
}

Res<Core::SnapshotOutput> Core::Snapshot(conc::Context, const std::string& channelID, int64_t) {
  auto ch = LoadChannel(*store_, channelID);
  if (!ch) return std::unexpected(ch.error());
  // No snapshot of its own: the caller is told it is not implemented.
  return std::unexpected(web::ErrServer.Msg("待实现"));
}

Status Core::StopRecord(conc::Context, const std::string& channelID, const std::string& ssrc) {
  auto ch = LoadChannel(*store_, channelID);
  if (!ch) return std::unexpected(ch.error());
  auto rec = Iface<Recorder>{this}.Get(ch->Protocol);
  if (!rec) return std::unexpected(web::ErrDevice.Msg(rec.error()));
  auto r = Await((*rec)->RecordPlayStop(ch->DeviceID, ssrc));
  if (!r) return std::unexpected(web::ErrDevice.Msg(r.error()));
  return {};
}

void Core::RecordHandle(const std::string& channelID, bool shouldRecord) {
  // The live check calls this for every binding every pass: outside its plan's hours a
  // channel needs nothing, so the store is not read for it.
  if (!shouldRecord) return;
  Channel ch;
  if (!store_->GetChannel(ch, channelID)) return;
  if (ChannelPlaying(ch.DeviceID, ch.GetID(), ch.Protocol)) return;
  PlayInput in;
  in.ChannelID = ch.ID;
  in.ActiveSecond = 60;
  in.Reason = "录像计划拉起直播流";
  (void)Play(conc::Context(), in);
}

std::pair<int64_t, int64_t> Core::GetStreamInfo(conc::Context) {
  if (!GB28181) return {0, 0};
  int64_t live = 0, playback = 0;
  for (const auto& s : GB28181->GetAllStreams()) {
    if (s.T == 0) ++live;
    if (s.T == 1) ++playback;
  }
  return {live, playback};
}

Status Core::UpdateMediaTransport(const std::string& deviceID, const std::string& transport) {
  const std::string t = Upper(transport);
  if (t != "TCP" && t != "TCPA" && t != "UDP") return std::unexpected(web::ErrBadRequest.With("请检查 command 是否合法"));
  auto dev = GetDevice(deviceID);
  if (!dev) return std::unexpected(dev.error());
  if (!dev->second) return std::unexpected(web::ErrNotFound.Msg("设备不存在"));
  if (dev->first.Protocol != "GB28181") return std::unexpected(pkgweb::ErrNotSupport);
  Device out;
  auto r = store_->UpdateDevice(out, deviceID, [&](Device& d) { d.MediaTransport = t; });
  if (!r)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.UpdateDevice(data, deviceID[{}])", Text(r.error()), deviceID));
  auto chs = store_->UpdateChannelMediaTransport(deviceID, t);
  if (!chs)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.UpdateChannelMediaTransport(deviceID[{}])",
                                               Text(chs.error()), deviceID));
  return {};
}

}  // namespace media
