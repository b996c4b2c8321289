/*
 * Mounts the HTTP routes of the device API from one static table and decides who may call them.
 * registerDevice walks kTable and builds a handler chain per row: public mark or sign-in chain,
 * sender check, guard, ETag, operation log, then the handler. The guard asks CoreGrants, which
 * reads the caller's grants from the media core, whether the channel, device or download named in
 * the request is held. A few special rows build their own chain or leave registration to another
 * function. DeviceRouteTable hands out the same rows, so the listing and the mounted routes share
 * one source.
 */
#include "internal/web/api/device/device.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "internal/core/media/core.h"
#include "internal/web/api/device/broadcast_room.h"
#include "internal/web/api/device/device_api.h"
#include "internal/web/api/device/events.h"
#include "internal/web/api/middleware.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/sse/sse.h"
#include "lib/pkg/web/access.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/token.h"
#include "lib/plugin/plugin/log.h"
#include "lib/recording/core/record/core.h"
#include "pkg/gbcms/records.h"

// The number is written as a JSON string, 42 as "42", so a client that reads numbers as doubles
// loses no digits above 2^53. Digits and a minus sign need no escaping.
void jsonx::Codec<api::QuotedInt>::Encode(std::string& out, const api::QuotedInt& v) {
  out.push_back('"');
  out += std::to_string(v.value);
  out.push_back('"');
}

// Null leaves v as it was, and a bare number is a type error: only a string is accepted. v is
// assigned after the checks, so a refused text doesn't change it.
void jsonx::Codec<api::QuotedInt>::Decode(const nlohmann::json& j, api::QuotedInt& v, jsonx::DecodeState& st) {
  using jsonx::detail::Kind;
  Kind k = jsonx::detail::KindOf(j);
  if (k == Kind::Null) return;
  if (k != Kind::String) return st.TypeError(j, "int64");
  const std::string& s = jsonx::detail::AsString(j);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first foreign character and still reports success, so the end must be
  // compared: "12a" parses 12 and is refused here. Overflow shows up in ec, and "+5" fails because
  // from_chars takes no plus sign.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return st.TypeError(j, "int64");
  v.value = n;
}

// Any object passes without its members being looked at, and so does null. Other kinds are a type
// error, so a wrong shape is still refused.
void jsonx::Codec<api::IgnoredObject>::Decode(const nlohmann::json& j, api::IgnoredObject&, jsonx::DecodeState& st) {
  using jsonx::detail::Kind;
  Kind k = jsonx::detail::KindOf(j);
  if (k != Kind::Null && k != Kind::Object) st.TypeError(j, "struct");
}

// Form values are text already, so the integer is parsed without the quotes that the JSON form
// needs.
std::optional<std::string> web::form::FormCodec<api::QuotedInt>::Parse(std::string_view s, api::QuotedInt& v) {
  return web::form::SetValue(s, v.value);
}

namespace api {

// The leading dot is refused so that "." and ".." can't pass as ids. With slash, quote and percent
// outside the allowed set, "a'b" and "a/b" fail as well. The length is counted in bytes.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDLen || id.front() == '.') return false;
  for (char ch : id) {
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
              ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

// Looser than ValidID: spaces, quotes and non-ASCII names pass. Control characters and the slash
// are refused, and the limit is 255 bytes, not characters.
bool ValidUsername(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  // unsigned char matters: as a signed char, a UTF-8 byte such as 0xE5 would be negative, compare
  // below 0x20 and be refused.
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7f || ch == '/') return false;
  return true;
}

// The count is tested first, so an oversized list is refused without being walked. One bad id
// refuses the whole list, and an empty list passes; nullopt means no objection.
std::optional<web::Error> CheckIDs(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxBatchIDs) return web::ErrBadRequest.Msg("ID格式有误").Withf("more than {} ids", kMaxBatchIDs);
  for (const auto& id : ids)
    if (!ValidID(id)) return web::ErrBadRequest.Msg("ID格式有误");
  return std::nullopt;
}

// A higher level means fewer rights: 2 passes and 3 is refused. This is the same limit that a
// gated row of the route table sets.
std::optional<web::Error> RefuseOrdinaryUser(const http::Context& c) {
  if (web::IntValue(c, "level") > 2) return web::ErrNoAccess();
  return std::nullopt;
}

namespace {

// Answers whether a caller holds a channel, a device or a download. False means not held, while an
// error carries its own message or a failed lookup. It shares ownership of the core, so routes
// that keep it also keep the core alive.
class CoreGrants final : public web::Grants {
 public:
  explicit CoreGrants(std::shared_ptr<media::Core> core) : core_(std::move(core)) {}

  std::expected<bool, web::Error> Holds(const web::Caller& who, web::Held held, std::string_view id,
                                        std::string_view key2) const override {
    // Downloads come before the uid test because they are traced back to a channel first, and that
    // channel is then checked through this method again, shared-group sessions included.
    if (held == web::Held::kDownload) return HoldsDownload(who, id);
    if (who.uid == 0) {
      // A shared-group session plays the channels of its group, and reaches no device.
      if (held != web::Held::kChannel) return false;
      // Not shared and a failed lookup both end in the same error, so the caller gets the message
      // about sharing instead of a plain false.
      auto in = core_->CheckChannelInGroup(who.groupID, std::string(id));
      if (!in || !*in) return std::unexpected(web::ErrBadRequest.Msg("该通道未共享"));
      return true;
    }
    auto got = core_->GrantsOf(who.username);
    if (!got) return std::unexpected(got.error());
    // g refers to what got points at, so got has to stay in scope as long as g is used.
    const auto& g = **got;
    switch (held) {
      case web::Held::kChannel:
        return g.channels.contains(id);
      case web::Held::kDevice:
        return g.devices.contains(id);
      // Stricter than kDevice: the device and each of its channels must be granted. With channels
      // A and B and a grant for A only, the answer is false. A device without channels passes on
      // its own grant, since all_of is true for an empty list.
      case web::Held::kWholeDevice: {
        if (!g.devices.contains(id)) return false;
        auto ids = core_->ChannelIDsOfDevice(std::string(id));
        if (!ids) return std::unexpected(ids.error());
        return std::all_of(ids->begin(), ids->end(), [&](const std::string& ch) { return g.channels.contains(ch); });
      }
      case web::Held::kDeviceKey:
        if (!g.devices.contains(id)) return false;
        // An empty key asks about the device alone. Otherwise the key is turned into a channel id,
        // and that channel must be granted besides the device.
        return key2.empty() || g.channels.contains(ChannelOfKey(std::string(id), std::string(key2)));
      // Not reached, because downloads return before the switch.
      case web::Held::kDownload:
        break;
    }
    return false;
  }

 private:
  // A download file is named "<channel key>_<start>_<end>.mp4": held through the channel it
  // was made of. One made before this process started has only its name: held when one of the
  // caller's channels has that key.
  std::expected<bool, web::Error> HoldsDownload(const web::Caller& who, std::string_view path) const {
    // A wildcard path parameter may start with a slash, which is no part of the file name.
    std::string_view name = path;
    if (name.starts_with('/')) name.remove_prefix(1);
    // Without a download register, or when it doesn't know the name, the search falls through to
    // the name itself.
    if (auto owner = core_->Rd ? core_->Rd->OwnerOf(name) : std::nullopt)
      return Holds(who, web::Held::kChannel, *owner, "");
    // "abc_1_2.mp4" gives the key "abc". A name without an underscore gives a key as long as the
    // name, and one that starts with an underscore gives an empty key; both are refused. A
    // shared-group session has no grants to search, so it stops here too.
    const std::string key(name.substr(0, name.find('_')));
    if (key.empty() || key.size() == name.size() || who.uid == 0) return false;
    auto got = core_->GrantsOf(who.username);
    if (!got) return std::unexpected(got.error());
    // One lookup is made per granted device, and a failed one ends the search with its error, so a
    // failure isn't mistaken for "not held".
    for (const auto& device : (*got)->devices) {
      auto ch = core_->GetChannelByBID(device, key);
      if (!ch) return std::unexpected(ch.error());
      // Being granted the device is not enough: the found channel must carry exactly this key and
      // be granted itself.
      if (ch->second && ch->first.GetID() == key && (*got)->channels.contains(ch->first.ID)) return true;
    }
    return false;
  }

  // The channel of a device named by its channel key: the device-side id, or the channel's own
  // id for channels without one. "" when there is none.
  std::string ChannelOfKey(const std::string& device, const std::string& key) const {
    // A failed lookup counts as no match here, and the next way is tried.
    if (auto ch = core_->GetChannelByBID(device, key); ch && ch->second) return ch->first.ID;
    // This lookup isn't limited to one device, so the device id has to be compared; otherwise a
    // channel of another device would be accepted.
    if (auto ch = core_->GetChannel(key); ch && ch->second && ch->first.DeviceID == device) return ch->first.ID;
    return {};
  }

  std::shared_ptr<media::Core> core_;
};

}  // namespace

// Without a core there are no grants and the result is null, so users such as holdsChannel test
// for it.
std::shared_ptr<const web::Grants> DeviceGrants(std::shared_ptr<media::Core> core) {
  if (!core) return nullptr;
  return std::make_shared<const CoreGrants>(std::move(core));
}

// Only the address of uc is kept, so the Usecase must outlive the API and the handlers that hold
// it. The device core is shared instead.
DeviceAPI::DeviceAPI(Usecase& uc, std::shared_ptr<finder::Engine> snaps)
    : core_(uc.Device),
      uc_(&uc),
      snaps_(std::move(snaps)),
      sbroom_(std::make_shared<plBroadcastRoom>()),
      grants_(DeviceGrants(uc.Device)) {}

// For handlers that must check a channel themselves. It denies in doubt: missing grants and a
// failed lookup both count as not held, and the reason is lost to the caller.
bool DeviceAPI::holdsChannel(const http::Context& c, const std::string& channelID) const {
  web::Caller who = web::CallerOf(c);
  if (!web::NeedsGrants(who)) return true;
  auto held = grants_ ? grants_->Holds(who, web::Held::kChannel, channelID, "") : false;
  return held && *held;
}

// Bundles what the notify routes need as closures. They hold shared pointers by value, so they
// stay valid after registration returns, but bc is a plain pointer and must outlive them.
NotifyDeps DeviceNotifyDeps(std::shared_ptr<media::Core> dev, const conf::Bootstrap* bc,
                            std::shared_ptr<record::Core> rec, lookupd::Core servers) {
  NotifyDeps d;
  d.conf = bc;
  d.servers = std::move(servers);
  // The stream reports switch recording by the channel's plan, answered from memory.
  d.isRecording = [rec](const std::string& id) { return rec && rec->Plan && rec->Plan->IsRecording(id); };
  d.liver = [dev](const std::string& protocol) -> media::Liver* {
    auto l = media::Iface<media::Liver>{dev.get()}.Get(protocol);
    return l ? l->get() : nullptr;  // the bridges live as long as the core
  };
  // A failed lookup and an unknown channel both give nullopt, so the caller can't tell them apart.
  d.channelIDByBID = [dev](const std::string& device, const std::string& bid) -> std::optional<std::string> {
    auto r = dev->GetChannelByBID(device, bid);
    if (!r || !r->second) return std::nullopt;
    return r->first.ID;
  };
  // A player with a valid token: its channel's stream is made sure of off the request thread.
  d.play = [dev](const NotifyPlay& in) {
    // in is copied because the reference may end with the request. The task gets a fresh context,
    // not the request's, and the result of Play is dropped, so a failed start is not reported back
    // from here.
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

namespace {

using API = std::shared_ptr<const DeviceAPI>;
using Maker = http::HandlerFunc (*)(const API&);

// Reads a handler's input type from its member pointer, so a table row names only the handler. The
// primary template has no body: a method of another shape, or a non-const one, fails to compile.
template <class M>
struct Method;
template <class R, class In>
struct Method<R (DeviceAPI::*)(http::Context&, In*) const> {
  using Input = In;
};

// A bound handler behind the binder.
template <auto M>
http::HandlerFunc Bound(const API& a) {
  using In = typename Method<decltype(M)>::Input;
  // The shared pointer is captured by value, so the API lives as long as a route that uses it.
  return web::WarpH([a](http::Context& c, In* in) { return ((*a).*M)(c, in); });
}

// A plain handler: reads its input and writes its answer itself.
template <void (DeviceAPI::*M)(http::Context&) const>
http::HandlerFunc Plain(const API& a) {
  return [a](http::Context& c) { ((*a).*M)(c); };
}

// Routes that other code registers at their place in the table.
// kWithChain: on the router itself, yet behind the chain.
enum class Special { kNone, kVazNotify, kWithVazNotify, kSenderChecked, kGbRecords, kEvents, kWithChain };

// make may stay null only for special rows that registerDevice deals with inside its switch. For
// kNone, kSenderChecked and kWithChain it is called without a test.
struct Entry {
  RouteRow row;
  Maker make = nullptr;
  Special special = Special::kNone;
};

// A group used in the table must be listed here, because registerDevice finds it with at(), which
// throws for an unknown key.
constexpr std::string_view kGroups[] = {"/groups", "/devices", "/channels", "/configs", "/cascades", "/records", "/explain"};

// Where a route names the channel or device it acts on.
constexpr web::Scope kChannel{web::Held::kChannel, web::In::kPath, "id"};
// The device of the channel the route also names.
constexpr web::Scope kDevice{web::Held::kDevice, web::In::kPath, "id"};
// The whole device.
constexpr web::Scope kWholeDevice{web::Held::kWholeDevice, web::In::kPath, "id"};
constexpr web::Scope kChannelInBody{web::Held::kChannel, web::In::kBody, "channel_id"};
constexpr web::Scope kChannelInQuery{web::Held::kChannel, web::In::kQuery, "channel_id"};
constexpr web::Scope kDeviceInQuery{web::Held::kDevice, web::In::kQuery, "device_id"};
constexpr web::Scope kDevicesInBody{web::Held::kWholeDevice, web::In::kBody, "device_ids"};
// The query counterpart of kDevicesInBody: the parameter is read as a list, and each device must
// be held whole.
constexpr web::Scope kDevicesInQuery{web::Held::kWholeDevice, web::In::kQueryList, "device_ids"};
// Two fields form one question: device_id names the device and bid arrives in Holds as key2. A
// body with an empty bid is therefore checked for the device alone.
constexpr web::Scope kDeviceChannelInBody{web::Held::kDeviceKey, web::In::kBody, "device_id", "bid"};
// The value is a file path, not an id, so it goes to HoldsDownload, which works out the channel.
constexpr web::Scope kDownloadInPath{web::Held::kDownload, web::In::kPath, "path"};

// Arguments after the remark become the row's scopes. A row without them gets an empty list and so
// no check of grants in the route chain.
#define ROW(g, m, p, gate, etag, remark, ...) RouteRow{g, m, p, gate, etag, remark, {__VA_ARGS__}}
// Each row states group, method, full path, gate, ETag, remark and scopes. A gate limits the route
// to level 2 or below, and a remark that isn't empty makes the call leave an operation-log entry.
// An empty group mounts the route on the router itself, where it is public unless marked
// kWithChain, so such a handler must do its own checks.
const Entry kTable[] = {
    {ROW("/groups", "GET", "/groups", false, false, ""), Bound<&DeviceAPI::getGroups>},
    {ROW("/groups", "POST", "/groups", true, false, "添加设备分组"), Bound<&DeviceAPI::addGroup>},
    {ROW("/groups", "POST", "/groups/:id", true, false, "绑定设备分组"), Bound<&DeviceAPI::bindChannelWithGroups>},
    {ROW("/groups", "DELETE", "/groups/:id", true, false, "删除设备分组"), Bound<&DeviceAPI::delGroup>},
    {ROW("/groups", "PUT", "/groups/:id", true, false, "编辑设备分组"), Bound<&DeviceAPI::editGroup>},
    {ROW("/groups", "POST", "/groups/:id/share", true, false, "添加分组共享"), Bound<&DeviceAPI::shareGroup>},
    {ROW("/groups", "GET", "/groups/:id/share/users", true, false, ""), Bound<&DeviceAPI::findShareGroupUser>},
    {ROW("/groups", "GET", "/groups/share/list", false, false, ""), Bound<&DeviceAPI::findGroupShares>},
    {ROW("/groups", "PUT", "/groups/share/:id", true, false, "编辑分组共享"), Bound<&DeviceAPI::editGroupShare>},
    {ROW("/devices", "POST", "/devices", true, false, "添加设备"), Bound<&DeviceAPI::addDevice>},
    {ROW("/devices", "DELETE", "/devices", true, false, "批量删除设备"), Bound<&DeviceAPI::delDevice>},
    {ROW("/devices", "GET", "/devices", false, true, ""), Bound<&DeviceAPI::findDevices>},
    {ROW("/devices", "PUT", "/devices/:id", true, false, "编辑设备信息"), Bound<&DeviceAPI::editDevice>},
    {ROW("/devices", "GET", "/devices/:id/onvif", false, false, "", kWholeDevice), Bound<&DeviceAPI::getONVIF>},
    // Discovery sends probes on the LAN: administrators only.
    {ROW("/devices", "GET", "/devices/discover/onvif", true, false, "主动发现设备"), Bound<&DeviceAPI::discover>},
    {ROW("/devices", "POST", "/devices/discover/onvif", true, false, "刷新ONVIF列表设备"),
     Bound<&DeviceAPI::refreshDeviceList>},
    {ROW("/devices", "POST", "/devices/:id/ptz/start", false, false, "移动云台", kDevice, kChannelInBody), Plain<&DeviceAPI::ptzStart>},
    {ROW("/devices", "POST", "/devices/:id/ptz/stop", false, false, "云台停止", kDevice, kChannelInBody), Plain<&DeviceAPI::ptzStop>},
    {ROW("/devices", "GET", "/devices/:id/configs/basic", false, false, "", kWholeDevice), Bound<&DeviceAPI::getGBDeviceConfig>},
    {ROW("/devices", "PUT", "/devices/:id/configs/basic", false, false, "", kWholeDevice), Bound<&DeviceAPI::editGBDeviceConfig>},
    {ROW("/devices", "POST", "/devices/:id/ptz/cruise", false, false, "巡航", kWholeDevice), Plain<&DeviceAPI::ptzCruise>},
    {ROW("/devices", "GET", "/devices/preset", false, false, "", kDeviceInQuery, kChannelInQuery), Bound<&DeviceAPI::findPreset>},
    {ROW("/devices", "DELETE", "/devices/:id/preset/:index", false, false, "删除预置位", kDevice, kChannelInQuery),
     Plain<&DeviceAPI::clearPreset>},
    {ROW("/devices", "POST", "/devices/:id/preset/:index", false, false, "跳转预置位", kDevice, kChannelInQuery),
     Plain<&DeviceAPI::gotoPreset>},
    {ROW("/devices", "PUT", "/devices/:id/preset", false, false, "重置预置位", kDevice, kChannelInBody), Plain<&DeviceAPI::setPreset>},
    {ROW("/devices", "PUT", "/devices/subscribes", false, false, "设置订阅", kDevicesInBody), Bound<&DeviceAPI::setSubscribes>},
    {ROW("/devices", "GET", "/devices/:id/logs", false, false, "查询设备里的日志", kWholeDevice), Bound<&DeviceAPI::findDeviceLogs>},
    {ROW("/devices", "GET", "/devices/logs", false, false, "", kDeviceInQuery), Bound<&DeviceAPI::deviceLogs>},
    {ROW("/devices", "GET", "/devices/:id/rtc/:sid", false, false, "rtc 语音对讲", kWholeDevice), Plain<&DeviceAPI::webrtc>},
    {ROW("/devices", "POST", "/devices/:id/rtc", false, false, "", kWholeDevice), Plain<&DeviceAPI::webrtcConnect>},
    {ROW("/devices", "POST", "/devices/:id/rtc/:sid/sdp", false, false, "", kWholeDevice, kChannelInBody), Plain<&DeviceAPI::webrtcSDP>},
    {ROW("/devices", "POST", "/devices/:id/rtc/:sid/candidate", false, false, "", kWholeDevice), Plain<&DeviceAPI::webrtcCandidate>},
    {ROW("/devices", "POST", "/devices/:id/rtc/:sid/keepalive", false, false, "", kWholeDevice), Plain<&DeviceAPI::webrtcKeepAlive>},
    {ROW("/devices", "DELETE", "/devices/:id/rtc/:sid", false, false, "", kWholeDevice), Plain<&DeviceAPI::webrtcDisconnect>},
    {ROW("/devices", "POST", "/devices/snapshot", false, false, "", kDeviceChannelInBody), Plain<&DeviceAPI::getSnapshot>},
    {ROW("/devices", "POST", "/devices/:id/catalog", false, false, "", kWholeDevice), Bound<&DeviceAPI::refreshCatalog>},
    {ROW("/devices", "POST", "/devices/:id/logs:toggle", false, false, "pl设备日志开关", kWholeDevice), Plain<&DeviceAPI::plDeviceLogToggle>},
    {ROW("/devices", "POST", "/devices/:id/led:toggle", false, false, "pl设备指示灯开关", kWholeDevice), Plain<&DeviceAPI::plDeviceLEDToggle>},
    {ROW("/devices", "POST", "/devices/:id/screen:turn", false, false, "pl设备画面翻转", kWholeDevice), Plain<&DeviceAPI::plDevicePictureFlip>},
    {ROW("/devices", "GET", "/devices/:id/screen", false, false, "pl设备画面参数查看", kWholeDevice), Plain<&DeviceAPI::plGetDevicePictureParms>},
    {ROW("/devices", "PUT", "/devices/:id/screen", false, false, "pl设备画面参数配置", kWholeDevice), Plain<&DeviceAPI::plSetDevicePictureParms>},
    {ROW("/devices", "GET", "/devices/:id/1400", false, false, "获取GAT1400配置", kWholeDevice), Plain<&DeviceAPI::plGetDeviceGAT1400Parms>},
    {ROW("/devices", "PUT", "/devices/:id/1400", false, false, "配置GAT1400配置", kWholeDevice), Plain<&DeviceAPI::plSetDeviceGAT1400Parms>},
    {ROW("/devices", "PUT", "/devices/:id/sound", false, false, "设置pl设备扬声器音量", kWholeDevice), Plain<&DeviceAPI::plSetVolume>},
    {ROW("/devices", "POST", "/devices/:id/light:toggle", false, false, "pl设备补光灯开关", kWholeDevice), Plain<&DeviceAPI::plDeviceLightToggle>},
    {ROW("/devices", "GET", "/devices/:id/info", false, false, "服务器实时动态信息", kWholeDevice), Plain<&DeviceAPI::plDeviceRealTimeDynamicInfo>},
    {ROW("/devices", "POST", "/devices/broadcast", false, false, "", kDevicesInBody), Plain<&DeviceAPI::broadcast>},
    {ROW("/devices", "GET", "/devices/broadcast", false, false, "", kDevicesInQuery), Plain<&DeviceAPI::realTimeBroadcast>},
    // The browser's socket opens a room: the login token (query "token") is still needed.
    {ROW("", "GET", "/devices/broadcast2", false, false, "", kDevicesInQuery), Plain<&DeviceAPI::realTimeBroadcast>,
     Special::kWithChain},
    // Devices join with the room's key for them, checked by the handler.
    {ROW("", "GET", "/devices/client/broadcast", false, false, ""), Plain<&DeviceAPI::clientRealTimeBroadcast>},
    {ROW("/devices", "POST", "/devices/:id/handler", false, false, "pl协议通用操作", kWholeDevice), Plain<&DeviceAPI::plCommonHandler>},
    {ROW("/devices", "PUT", "/devices/:id/transport/:command", false, false, "", kWholeDevice), Plain<&DeviceAPI::changeMediaTransport>},
    {ROW("/devices", "GET", "/devices/:id/client/*action", false, false, "", kWholeDevice), Plain<&DeviceAPI::plGetCommand>},
    {ROW("/devices", "POST", "/devices/:id/client/*action", false, false, "", kWholeDevice), Plain<&DeviceAPI::plSetCommand>},
    {ROW("/configs", "GET", "/configs/gb", false, false, ""), Plain<&DeviceAPI::gbBaseConfig>},
    {ROW("/configs", "PUT", "/configs/gb", true, false, ""), Plain<&DeviceAPI::editGBBaseConfig>},
    {ROW("/configs", "PUT", "/configs/gb/alarm", true, false, ""), Plain<&DeviceAPI::updateGBAlarmS3Config>},
    {ROW("/configs", "GET", "/configs/gb/alarm", false, false, ""), Plain<&DeviceAPI::gbAlarmConfig>},
    {ROW("/configs", "PUT", "/configs/info", true, false, ""), Plain<&DeviceAPI::updateConfig>},
    {ROW("/configs", "GET", "/configs/gb/index", false, true, ""), Plain<&DeviceAPI::getIndexData>},
    {ROW("", "GET", "/configs/info/:id", false, false, ""), Plain<&DeviceAPI::getConfig>},
    {ROW("", "POST", "/vaz/groups", false, false, ""), nullptr, Special::kVazNotify},
    {ROW("", "POST", "/fenwo/subscription/notify", false, false, ""), nullptr, Special::kWithVazNotify},
    {ROW("/channels", "GET", "/channels", false, true, ""), Bound<&DeviceAPI::findChannels>},
    {ROW("/channels", "GET", "/channels/users/:username", true, false, ""), Bound<&DeviceAPI::findUserChannels>},
    {ROW("/channels", "PUT", "/channels/users/:username", true, false, ""), Bound<&DeviceAPI::setUserChannels>},
    {ROW("/channels", "PUT", "/channels/:id/ptztype/:ptztype", false, false, "改变通道云台类型", kChannel),
     Plain<&DeviceAPI::editChannelPTZType>},
    {ROW("/channels", "POST", "/channels/:id/play", false, false, "预览直播", kChannel), Bound<&DeviceAPI::play>},
    {ROW("/channels", "DELETE", "/channels/:id/play", false, false, "停止直播", kChannel), Bound<&DeviceAPI::stopLive>},
    {ROW("/channels", "POST", "/channels/:id/record/stop", false, false, "停止录像", kChannel), Plain<&DeviceAPI::stopRecord>},
    {ROW("/channels", "PUT", "/channels/:id/services/:sid", true, false, "更改通道绑定的流媒体服务"),
     Plain<&DeviceAPI::changeService>},
    {ROW("/channels", "PUT", "/channels/:id/playback", false, false, "国标回放控制", kChannel), Plain<&DeviceAPI::playbackControl>},
    {ROW("/channels", "POST", "/channels/records/download", false, false, "国标录像下载", kChannelInQuery), Plain<&DeviceAPI::gbDownload>},
    {ROW("/channels", "POST", "/channels/cloud/records/download", false, false, "云存录像下载", kChannelInQuery),
     Bound<&DeviceAPI::cloudDownload>},
    {ROW("/channels", "POST", "/channels/records/download/stop", false, false, "国标录像下载停止", kChannelInQuery),
     Plain<&DeviceAPI::gbDownloadStop>},
    {ROW("/channels", "GET", "/channels/:id/snapshot", false, false, "", kChannel), Bound<&DeviceAPI::snapshot>},
    {ROW("/channels", "POST", "/channels/:id/snapshot", false, false, "", kChannel), Bound<&DeviceAPI::generateSnapshot>},
    {ROW("/channels", "POST", "/channels/:id/talk", false, false, "国标语音对讲", kChannel), Plain<&DeviceAPI::getTalkWebsocket>},
    {ROW("/channels", "GET", "/channels/:id/talk", false, false, "", kChannel), Plain<&DeviceAPI::talkWebsocket>},
    {ROW("/channels", "GET", "/channels/:id/logs", false, false, "", kChannel), Bound<&DeviceAPI::findChannelLogs>},
    {ROW("", "POST", "/brisal/channels/logs", false, false, ""), Bound<&DeviceAPI::addDeviceLog>,
     Special::kSenderChecked},
    {ROW("/cascades", "GET", "/cascades", true, true, ""), Plain<&DeviceAPI::findCascades>},
    {ROW("/cascades", "POST", "/cascades", true, false, "添加 GB28181 上级平台"), Bound<&DeviceAPI::addCascades>},
    {ROW("/cascades", "PUT", "/cascades/:id", true, false, "修改 GB28181 上级平台"), Bound<&DeviceAPI::editCascades>},
    {ROW("/cascades", "DELETE", "/cascades/:id", true, false, "删除 GB28181 上级平台"),
     Bound<&DeviceAPI::deleteCascadeNode>},
    {ROW("/cascades", "GET", "/cascades/:id/channels", true, false, ""), Bound<&DeviceAPI::findChannelsByCascade>},
    {ROW("/cascades", "POST", "/cascades/:id/channels", true, false, ""), Bound<&DeviceAPI::addChannelByCascade>},
    {ROW("/cascades", "DELETE", "/cascades/:id/channels", true, false, ""), Bound<&DeviceAPI::delChannelByCascade>},
    {ROW("/cascades", "POST", "/cascades/:id/push", true, false, ""), Bound<&DeviceAPI::pushChannelsWithCascade>},
    {ROW("/cascades", "POST", "/cascades/:id/all", true, false, ""), Bound<&DeviceAPI::setChannelWithCascade>},
    {ROW("/cascades", "PUT", "/cascades/:id/customid", true, false, ""), Bound<&DeviceAPI::editCustomIDForChannel>},
    {ROW("/records", "GET", "/records/months", false, false, "", kChannelInQuery), Plain<&DeviceAPI::findRecordByMonth>},
    {ROW("/records", "GET", "/records/timeline", false, false, "", kChannelInQuery), Plain<&DeviceAPI::findRecordTimeline>},
    {ROW("/records", "GET", "/records", false, false, "", kChannelInQuery), Plain<&DeviceAPI::getM3u8ForRecord>},
    {ROW("", "GET", "/records/hls/index.m3u8", false, false, ""), &DeviceAPI::playlistRoute},
    {ROW("", "GET", "/gbrecords/*path", false, false, "", kDownloadInPath), nullptr, Special::kGbRecords},
    {ROW("", "GET", "/events", false, false, ""), nullptr, Special::kEvents},
    {ROW("/records", "DELETE", "/records/cloud/channels/:id", false, false, "删除录像", kChannel), Bound<&DeviceAPI::delRecord>},
    {ROW("/records", "GET", "/records/cloud/channels", false, false, "查询录像文件列表"),
     Bound<&DeviceAPI::findRecords>},
    {ROW("", "GET", "/records/cloud/download/*path", false, false, ""), Plain<&DeviceAPI::downloadM3u8ForRecord>},
    {ROW("", "GET", "/records/:id/service", false, false, ""), Plain<&DeviceAPI::tavrikProxy>},
    {ROW("/explain", "POST", "/explain/devices/:id/status", false, false, "状态诊断", kWholeDevice), Plain<&DeviceAPI::gbExplainStatus>},
    {ROW("/explain", "POST", "/explain/channels/:id/play", false, false, "视频诊断", kChannel), Plain<&DeviceAPI::videoExplain>},
};
#undef ROW

// Built once on first use and kept for the life of the program, so the span that DeviceRouteTable
// returns stays valid.
const std::vector<RouteRow>& Rows() {
  static const std::vector<RouteRow> rows = [] {
    std::vector<RouteRow> out;
    for (const auto& e : kTable) out.push_back(e.row);
    return out;
  }();
  return rows;
}

// Device-log entries come only from where the stream server's callbacks may come from.
http::HandlerFunc SenderCheck(lookupd::Core servers) {
  // Returning without an abort lets the next step run; only the refusal ends the chain. The server
  // list is captured by value, since the handler outlives this call.
  return [servers](http::Context& c) {
    if (NotifySenderAllowed(c.RemoteIP(), servers)) return;
    slog::Warn("device log refused", slog::String("remote", c.RemoteIP()), slog::String("path", c.Path()));
    c.AbortWithStatusJSON(403, nlohmann::json{{"msg", "forbidden"}});
  };
}

// The headers are set before later steps run, so a refusal carries them too and a page of another
// origin can read its status. A preflight ends here with 204, because browsers send it without
// credentials and a sign-in step would refuse it.
void EventsCors(http::Context& c) {
  c.Header("Access-Control-Allow-Origin", "*");
  c.Header("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
  c.Header("Access-Control-Allow-Headers", "Content-Type,Access-Token");
  c.Header("Access-Control-Allow-Credentials", "true");
  c.Header("Cross-Origin-Resource-Policy", "cross-origin");
  if (c.Method() == "OPTIONS") c.AbortWithStatus(204);
}

std::shared_ptr<finder::Engine> SnapshotStore() {
  std::error_code ec;
  auto wd = std::filesystem::current_path(ec);
  // When the working directory can't be read, the relative path is used instead, so start-up goes
  // on without an exception.
  std::string root = ec ? std::string("temporary/snaps") : (wd / "temporary" / "snaps").string();
  // 24 * 21 hours are 504 hours, or 21 days.
  return finder::NewEngine(std::move(root), std::chrono::hours(24 * 21));
}

}  // namespace

std::span<const RouteRow> DeviceRouteTable() { return Rows(); }

// Call it once per router while uc stays alive, as the handlers keep pointers into it. chain is
// the sign-in chain, given to each group and to the ungrouped routes that need it.
void registerDevice(http::RouterGroup& r, Usecase& uc, std::vector<http::HandlerFunc> chain) {
  // Without a device core only the download folder is served.
  API api = uc.Device ? std::make_shared<const DeviceAPI>(uc, SnapshotStore()) : nullptr;
  // Made apart from the API object, because the download route needs grants even where no API
  // exists. Without a device core this is null as well.
  std::shared_ptr<const web::Grants> grants = DeviceGrants(uc.Device);
  std::map<std::string_view, http::RouterGroup> groups;
  // Each group gets the sign-in chain once, so the rows below add only their own steps.
  for (auto g : kGroups) groups.emplace(g, r.GroupChain(g, chain));
  plugin::Log recorder(uc.Bzlog);
  for (const auto& e : kTable) {
    const RouteRow& row = e.row;
    // Making a handler from a null API would crash on the first call, so without a device core
    // these rows are left out.
    if (!api && e.special != Special::kGbRecords) continue;
    switch (e.special) {
      case Special::kVazNotify:
        RegisterVazNotify(r, DeviceNotifyDeps(uc.Device, uc.Conf, uc.Record, uc.Lookupd));
        continue;
      // Nothing is mounted for this row here; it keeps the route in the table that
      // DeviceRouteTable lists.
      case Special::kWithVazNotify:
        continue;
      case Special::kEvents:
        // Server-sent events of one named stream (statistics, SIP traces, download progress):
        // a signed-in caller, or an address the server made for that stream.
        if (uc.Sse) {
          // Open: the stream's own token, or else the sign-in, decides (EventsAccess).
          http::HandlersChain h{web::Public(), EventsCors};
          // The access steps come after EventsCors, so a preflight is answered before a token or
          // sign-in is asked for.
          for (auto& step : EventsAccess(uc.Conf, chain)) h.push_back(std::move(step));
          h.push_back([sse = uc.Sse](http::Context& c) { sse->ServeHTTP(c); });
          r.HandleChain(row.method, row.path, std::move(h));
        }
        continue;
      case Special::kGbRecords:
        // Finished GB28181 downloads stay for signed-in callers that hold the download's channel.
        if (uc.GbRecords) {
          // The copied chain comes first, because the guard needs a signed-in caller whose grants
          // it can look up.
          http::HandlersChain h = chain;
          h.push_back(web::Guard(web::Rule{.scopes = row.scopes}, grants));
          h.push_back([records = uc.GbRecords](http::Context& c) { gbcms::ServeRecord(c, *records); });
          r.HandleChain(row.method, row.path, std::move(h));
        }
        continue;
      default:
        break;
    }
    // A grouped row starts empty, since its group already runs the chain and would otherwise run
    // it twice. A kWithChain row sits on the router and has to bring the chain itself.
    http::HandlersChain h = e.special == Special::kWithChain ? chain : http::HandlersChain{};
    // Every route declares who may call it, first: a refusal leaves no operation-log entry.
    if (row.group.empty() && e.special != Special::kWithChain) h.push_back(web::Public());
    // Placed ahead of the handler so that an entry from a foreign address is refused before its
    // body is read.
    if (e.special == Special::kSenderChecked) h.push_back(SenderCheck(uc.Lookupd));
    // A gated row asks for level 2. A row with scopes alone passes 0 as the level and is judged by
    // its grants. With neither, no guard is added: GET /groups relies on the sign-in chain of its
    // group.
    if (row.gate || !row.scopes.empty()) h.push_back(web::Guard(web::Rule{.level = row.gate ? 2 : 0, .scopes = row.scopes}, grants));
    // It has to stand before the handler to be in place when the answer is written.
    if (row.etag) h.push_back(EtagHandler());
    // The recorder runs the handler inside it: every answer, failures included, aborts the
    // chain, and the entry is still written after it.
    if (!row.remark.empty()) h.push_back(recorder.RecordLog(std::string(row.remark)));
    // make is set here, because the rows without one have already left through a continue in the
    // switch.
    h.push_back(e.make(api));
    if (row.group.empty()) {
      r.HandleChain(row.method, row.path, std::move(h));
    } else {
      // The group adds its own prefix, so it is cut from the full path: "/devices/:id/ptz/start"
      // is mounted as "/:id/ptz/start", and "/devices" as an empty path. A row's path must
      // therefore begin with its group.
      groups.at(row.group).HandleChain(row.method, row.path.substr(row.group.size()), std::move(h));
    }
  }
  // Pages of other origins read the record playlist and the merged downloads: their preflight
  // is answered with the same cross-origin headers.
  if (api)
    for (const char* path : {"/records/hls/index.m3u8", "/records/cloud/download/*path"})
      r.HandleChain("OPTIONS", path, {web::Public(), EventsCors});
}

}  // namespace api
