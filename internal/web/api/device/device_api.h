// The record behind every device API route, and the request and reply records of its
// handlers. Private to the package: the public header is device.h.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/media/core.h"
#include "internal/web/api/cascade.h"
#include "internal/web/api/usecase.h"
#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/web/access.h"
#include "lib/pkg/web/form.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/pager.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/time_codec.h"
#include "platform/http/context.h"

namespace finder {
class Engine;
}

namespace api {

class plBroadcastRoom;

template <class T>
using Reply = std::expected<T, web::Error>;

// An integer that travels as a JSON string ("12"); a JSON number is refused.
struct QuotedInt {
  std::int64_t value = 0;
};

// A JSON object that is accepted and not kept; anything but an object or null is refused.
struct IgnoredObject {};

// A request record without fields: the binder reads nothing.
struct Empty {};

struct delDeviceInput {
  std::vector<std::string> IDs;
};

struct GetONVIFInput {
  std::string Type;
};

struct SetSubscribesInput {
  std::string NotifyURL;
  std::vector<std::string> DeviceIDs;
  QuotedInt StorageID, StrategyID;
  bool Alarm = false, Catelog = false, Position = false;
};

struct catalogOutput {
  std::string ID;
};

struct editGBDeviceOutput {
  std::string DeviceID;
};

struct msgOutput {
  std::string Msg;
};

// One ONVIF discovery result, under the keys the browser reads.
struct deviceHostOutput {
  std::string Host, InterfaceName;
  bool Exist = false;
  std::int64_t Num = 0;
};

struct EditUserChannelInput {
  std::vector<std::string> ChannelIDs;
};

struct resultOutput {
  std::string Result;
};

struct AddDeviceLogInput {
  std::string DeviceID, BID, Status, Remark;
  IgnoredObject Ext;
  orm::Time CreatedAt;
};

struct deviceLogsOutput {
  std::optional<std::vector<std::string>> Items;
};

struct playOutput {
  std::string ChannelID;
  std::map<std::string, std::string> Address;
};

struct stopLiveOutput {
  std::string ID;
};

struct channelIDOutput {
  std::string ChannelID;
};

// The shares of one group, and a page of all shares (under "item", as the browser reads it).
struct shareUsersOutput {
  jsonx::Array<media::GroupShare> Items;
  std::int64_t Total = 0;
};
struct groupSharesOutput {
  jsonx::Array<media::GroupShare> Item;
  std::int64_t Total = 0;
};

// Ids that reach the store or the stream server: letters, digits, "_", "-" and "." (not
// first), at most kMaxIDLen bytes.
inline constexpr std::size_t kMaxIDLen = 128;
bool ValidID(std::string_view id);
// User names from paths: 1 to 255 bytes, no control characters, no "/".
bool ValidUsername(std::string_view name);
// Lists of ids in a body: at most this many.
inline constexpr std::size_t kMaxBatchIDs = 1000;
// ErrBadRequest "ID格式有误" unless every id is valid and the list is within kMaxBatchIDs.
std::optional<web::Error> CheckIDs(const std::vector<std::string>& ids);

// Requests of ordinary users (level above 2) may not change devices: "权限不足". Prefer the
// route table's gate.
std::optional<web::Error> RefuseOrdinaryUser(const http::Context& c);

// The body as JSON; an empty body is refused too ("正文不能为空").
template <class T>
std::optional<web::Error> DecodeBody(const http::Context& c, T& in) {
  std::optional<web::BindError> err;
  if (web::JSONBodyTooLarge(c))
    err = web::BindError{std::nullopt, std::string(web::kBodyTooLarge)};
  else if (auto r = jsonx::Unmarshal(c.Body(), in); !r)
    err = web::BindError{std::move(r.error()), {}};
  if (!err) return std::nullopt;
  return web::ErrBadRequest.With(web::HanddleJSONErr(err).value_or(""));
}

class DeviceAPI {
 public:
  DeviceAPI(Usecase& uc, std::shared_ptr<finder::Engine> snaps);

  // ---- devices ----
  Reply<media::Core::AddDeviceOutput> addDevice(http::Context& c, media::CreateDeviceInput* in) const;
  Reply<media::BatchHandleOutput> delDevice(http::Context& c, delDeviceInput* in) const;
  Reply<web::PageOutput<std::vector<media::GetDeviceOutput>>> findDevices(http::Context& c,
                                                                          media::FindDevicesInput* in) const;
  Reply<media::Device> editDevice(http::Context& c, media::EditDeviceInput* in) const;
  Reply<jsonx::Raw> getONVIF(http::Context& c, GetONVIFInput* in) const;
  Reply<web::PageOutput<std::vector<deviceHostOutput>>> discover(http::Context& c, Empty* in) const;
  Reply<msgOutput> refreshDeviceList(http::Context& c, Empty* in) const;
  Reply<media::BatchHandleOutput> setSubscribes(http::Context& c, SetSubscribesInput* in) const;
  Reply<catalogOutput> refreshCatalog(http::Context& c, Empty* in) const;
  Reply<media::Core::GBDeviceConfig> getGBDeviceConfig(http::Context& c, Empty* in) const;
  Reply<editGBDeviceOutput> editGBDeviceConfig(http::Context& c, media::Core::GBDeviceConfig* in) const;

  // ---- channels and logs ----
  Reply<web::PageOutput<std::vector<media::Channel>>> findChannels(http::Context& c, media::FindChannelsInput* in) const;
  Reply<jsonx::Array<std::string>> findUserChannels(http::Context& c, Empty* in) const;
  Reply<resultOutput> setUserChannels(http::Context& c, EditUserChannelInput* in) const;
  void editChannelPTZType(http::Context& c) const;
  void changeService(http::Context& c) const;
  Reply<web::PageOutput<std::vector<media::DeviceLog>>> findChannelLogs(http::Context& c,
                                                                        media::FindChannelLogsInput* in) const;
  Reply<web::PageOutput<std::vector<media::DeviceLog>>> deviceLogs(http::Context& c, media::FindLogsInput* in) const;
  Reply<deviceLogsOutput> findDeviceLogs(http::Context& c, Empty* in) const;
  Reply<media::DeviceLog> addDeviceLog(http::Context& c, AddDeviceLogInput* in) const;

  // ---- live play ----
  Reply<playOutput> play(http::Context& c, media::Core::PlayInput* in) const;
  Reply<stopLiveOutput> stopLive(http::Context& c, Empty* in) const;
  void stopRecord(http::Context& c) const;

  // ---- groups and shares (groups.cc) ----
  Reply<jsonx::Array<media::GetGroupShareOutput>> getGroups(http::Context& c, media::GetGroupsInput* in) const;
  Reply<media::Group> addGroup(http::Context& c, media::AddGroupsInput* in) const;
  Reply<jsonx::Array<media::GroupWithChannel>> bindChannelWithGroups(http::Context& c,
                                                                     media::BindChannelWithGroupsInput* in) const;
  Reply<jsonx::Array<std::int64_t>> delGroup(http::Context& c, Empty* in) const;
  Reply<media::Group> editGroup(http::Context& c, media::EditGroupInput* in) const;
  Reply<media::GroupShare> shareGroup(http::Context& c, media::ShareGroupInput* in) const;
  Reply<shareUsersOutput> findShareGroupUser(http::Context& c, Empty* in) const;
  Reply<groupSharesOutput> findGroupShares(http::Context& c, media::FindGroupShareInput* in) const;
  Reply<media::GroupShare> editGroupShare(http::Context& c, media::EditGroupShareInput* in) const;
  // [groups-end]

  // ---- PTZ and presets (ptz.cc) ----
  struct PTZInput {
    std::string Direction;
    std::int32_t Speed = 0;  // percent of the device's range: 0..100
    std::string ChannelID;
  };
  struct ptzCruiseInput {
    std::vector<std::int64_t> Presets;
  };
  struct findPresetInput {
    std::string DeviceID, ChannelID;
  };
  struct setPresetInput {
    std::int32_t Index = 0;
    std::string Name, ChannelID;
  };
  struct deviceIDOutput {
    std::string DeviceID;
  };
  void ptzStart(http::Context& c) const;
  void ptzStop(http::Context& c) const;
  void ptzCruise(http::Context& c) const;
  Reply<web::PageOutput<std::vector<media::Core::PresetOutput>>> findPreset(http::Context& c,
                                                                            findPresetInput* in) const;
  void setPreset(http::Context& c) const;
  void gotoPreset(http::Context& c) const;
  void clearPreset(http::Context& c) const;
  // [ptz-end]

  // ---- snapshots (snapshot.cc) ----
  // Request of the channel routes (w, h and img are accepted and have no effect).
  struct snapshotInput {
    std::int64_t W = 0, H = 0, TimeS = 0;
    bool Img = false;
  };
  // The reply: img in standard Base64, null without an image.
  struct snapshotOutput {
    std::optional<std::string> Img;
    std::string Type;
    std::int64_t CreatedAt = 0;
  };
  // An API error, or a plain text answered with the trace id only.
  struct snapshotFailure {
    std::optional<web::Error> api;
    std::string plain;
  };
  // Sets the X-Content-Type header to the reply's type.
  static snapshotOutput responseSnapshot(http::Context& c, std::string_view img, bool keyframe, std::int64_t unixSec);
  Reply<snapshotOutput> snapshot(http::Context& c, snapshotInput* in) const;
  Reply<snapshotOutput> generateSnapshot(http::Context& c, snapshotInput* in) const;
  void getSnapshot(http::Context& c) const;
  // The address of a device-route capture (empty when the alarm storage is set), or why not.
  std::expected<std::string, snapshotFailure> cmsGetSnapshot(const media::Channel& ch, int64_t unixSec) const;
  // [snapshot-end]

  // ---- GB28181 record downloads and playback control (gbrecords.cc) ----
  void gbDownload(http::Context& c) const;
  void gbDownloadStop(http::Context& c) const;
  void playbackControl(http::Context& c) const;
  // [gbrecords-end]

  // ---- GB28181 server settings, settings texts, home-page counts, media transport (configs_gb.cc) ----
  void gbBaseConfig(http::Context& c) const;
  void editGBBaseConfig(http::Context& c) const;
  void updateGBAlarmS3Config(http::Context& c) const;
  void gbAlarmConfig(http::Context& c) const;
  void updateConfig(http::Context& c) const;
  void getIndexData(http::Context& c) const;
  void getConfig(http::Context& c) const;
  void changeMediaTransport(http::Context& c) const;
  // [configs-gb-end]

  // ---- PL device commands (pl.cc) ----
  void plDeviceLogToggle(http::Context& c) const;
  void plDeviceLEDToggle(http::Context& c) const;
  void plDevicePictureFlip(http::Context& c) const;
  void plGetDevicePictureParms(http::Context& c) const;
  void plSetDevicePictureParms(http::Context& c) const;
  void plGetDeviceGAT1400Parms(http::Context& c) const;
  void plSetDeviceGAT1400Parms(http::Context& c) const;
  void plSetVolume(http::Context& c) const;
  void plDeviceLightToggle(http::Context& c) const;
  void plDeviceRealTimeDynamicInfo(http::Context& c) const;
  void plCommonHandler(http::Context& c) const;
  void plGetCommand(http::Context& c) const;
  void plSetCommand(http::Context& c) const;
  // [pl-end]

  // ---- superior platforms and their shared channels (../cascade.cc) ----
  void findCascades(http::Context& c) const;
  Reply<cascade::app::Cascade> addCascades(http::Context& c, cascade::app::Cascade* in) const;
  Reply<cascade::app::Cascade> editCascades(http::Context& c, cascade::app::Cascade* in) const;
  Reply<cascadeIDOutput> deleteCascadeNode(http::Context& c, Empty* in) const;
  Reply<web::PageOutput<jsonx::Array<cascade::app::FindChannelsByCascadeOutput>>> findChannelsByCascade(
      http::Context& c, cascade::app::FindChannelsByCascadeInput* in) const;
  Reply<cascade::app::EditChannelByCascadeInput> addChannelByCascade(http::Context& c,
                                                                    cascade::app::EditChannelByCascadeInput* in) const;
  Reply<cascade::app::EditChannelByCascadeInput> delChannelByCascade(http::Context& c,
                                                                    cascade::app::EditChannelByCascadeInput* in) const;
  Reply<cascadeStatusOutput> pushChannelsWithCascade(http::Context& c, Empty* in) const;
  Reply<cascade::app::SetShareAllByCascadeInput> setChannelWithCascade(http::Context& c,
                                                                      cascade::app::SetShareAllByCascadeInput* in) const;
  Reply<editCustomIDForChannelOutput> editCustomIDForChannel(http::Context& c,
                                                             cascade::app::EditCustomIDForChannelInput* in) const;
  // [cascades-end]

  // ---- record months, timelines, playlists and downloads (records.cc) ----
  void findRecordByMonth(http::Context& c) const;
  void findRecordTimeline(http::Context& c) const;
  void getM3u8ForRecord(http::Context& c) const;
  void getM3u8ForRecordHls(http::Context& c) const;
  // The playlist route's handler list: the cross-origin step (an OPTIONS request ends there
  // with 204), then getM3u8ForRecordHls.
  static http::HandlerFunc playlistRoute(const std::shared_ptr<const DeviceAPI>& api);
  // Reads its input from the query.
  Reply<jsonx::Raw> cloudDownload(http::Context& c, Empty* in) const;
  void downloadM3u8ForRecord(http::Context& c) const;
  [[noreturn]] void tavrikProxy(http::Context& c) const;
  Reply<jsonx::Raw> findRecords(http::Context& c, Empty* in) const;
  Reply<jsonx::Raw> delRecord(http::Context& c, Empty* in) const;
  // The playlist store: one file per channel, span and source. Reading a name that no stored
  // playlist has gives nullopt.
  std::expected<void, std::string> WriteM3u8ToRedis(const std::string& channelID, std::string_view m3u8,
                                                   std::int64_t start, std::int64_t end,
                                                   const std::string& source) const;
  std::expected<std::optional<std::string>, std::string> ReadM3u8ByRedis(const std::string& channelID,
                                                                         std::int64_t start, std::int64_t end,
                                                                         const std::string& source) const;
  // "LOCAL": the device's own recordings, through the device core.
  void localRecordByMonth(http::Context& c, const std::string& channelID, const std::vector<std::string>& months) const;
  void localTimeline(http::Context& c, const std::string& channelID, std::int64_t start, std::int64_t end,
                     const std::string& ssrc) const;
  void localPlayback(http::Context& c, const std::string& channelID, std::int64_t start, std::int64_t end,
                     const std::string& stream) const;
  // [records-end]

  // ---- talk, broadcast and WebRTC sockets (talk.cc, broadcast.cc, webrtc.cc) ----
  void getTalkWebsocket(http::Context& c) const;
  void talkWebsocket(http::Context& c) const;
  void broadcast(http::Context& c) const;
  void realTimeBroadcast(http::Context& c) const;
  void clientRealTimeBroadcast(http::Context& c) const;
  void webrtcConnect(http::Context& c) const;
  void webrtcSDP(http::Context& c) const;
  void webrtcCandidate(http::Context& c) const;
  void webrtcKeepAlive(http::Context& c) const;
  void webrtcDisconnect(http::Context& c) const;
  void webrtc(http::Context& c) const;
  // ---- diagnosis (explain.cc) ----
  void gbExplainStatus(http::Context& c) const;
  void videoExplain(http::Context& c) const;
  // [sockets-end]

  const Usecase& uc() const { return *uc_; }

 private:
  std::shared_ptr<media::Core> core_;
  Usecase* uc_;
  std::shared_ptr<finder::Engine> snaps_;  // read by the snapshot routes
  std::shared_ptr<plBroadcastRoom> sbroom_;  // the live broadcasts' rooms
  std::shared_ptr<const web::Grants> grants_;  // what ordinary callers hold
  // Whether the caller may see the channel in a listing (levels 1 and 2: always).
  bool holdsChannel(const http::Context& c, const std::string& channelID) const;
};

}  // namespace api

template <>
struct jsonx::Codec<api::QuotedInt> {
  static void Encode(std::string& out, const api::QuotedInt& v);
  static void Decode(const nlohmann::json& j, api::QuotedInt& v, jsonx::DecodeState& st);
};

template <>
struct jsonx::Codec<api::IgnoredObject> {
  static void Encode(std::string& out, const api::IgnoredObject&) { out += "{}"; }
  static void Decode(const nlohmann::json& j, api::IgnoredObject& v, jsonx::DecodeState& st);
};
// Bodies only: the query binder has no text form of these.
template <>
struct web::form::FormCodec<api::QuotedInt> {
  static std::optional<std::string> Parse(std::string_view s, api::QuotedInt& v);
};
template <>
struct web::form::FormCodec<api::IgnoredObject> {
  static std::optional<std::string> Parse(std::string_view, api::IgnoredObject&) { return std::nullopt; }
};

OMB_REFLECT(api::Empty);
OMB_REFLECT(api::delDeviceInput, OMB_FIELD(api::delDeviceInput, IDs, "IDs", R"(json:"ids")"));
OMB_REFLECT(api::GetONVIFInput, OMB_FIELD(api::GetONVIFInput, Type, "Type", R"(json:"type" form:"type")"));
OMB_REFLECT(api::SetSubscribesInput,
            OMB_FIELD(api::SetSubscribesInput, NotifyURL, "NotifyURL", R"(json:"notify_url")"),
            OMB_FIELD(api::SetSubscribesInput, DeviceIDs, "DeviceIDs", R"(json:"device_ids")"),
            OMB_FIELD(api::SetSubscribesInput, StorageID, "StorageID", R"(json:"storage_id")"),
            OMB_FIELD(api::SetSubscribesInput, StrategyID, "StrategyID", R"(json:"strategy_id")"),
            OMB_FIELD(api::SetSubscribesInput, Alarm, "Alarm", R"(json:"alarm")"),
            OMB_FIELD(api::SetSubscribesInput, Catelog, "Catelog", R"(json:"catelog")"),
            OMB_FIELD(api::SetSubscribesInput, Position, "Position", R"(json:"position")"));
OMB_REFLECT(api::catalogOutput, OMB_FIELD(api::catalogOutput, ID, "ID", R"(json:"id")"));
OMB_REFLECT(api::editGBDeviceOutput, OMB_FIELD(api::editGBDeviceOutput, DeviceID, "DeviceID", R"(json:"device_id")"));
OMB_REFLECT(api::msgOutput, OMB_FIELD(api::msgOutput, Msg, "Msg", R"(json:"msg")"));
OMB_REFLECT(api::deviceHostOutput, OMB_FIELD(api::deviceHostOutput, Host, "Host", R"(json:"Host")"),
            OMB_FIELD(api::deviceHostOutput, InterfaceName, "InterfaceName", R"(json:"InterfaceName")"),
            OMB_FIELD(api::deviceHostOutput, Exist, "Exist", R"(json:"Exist")"),
            OMB_FIELD(api::deviceHostOutput, Num, "Num", R"(json:"Num")"));
OMB_REFLECT(api::EditUserChannelInput,
            OMB_FIELD(api::EditUserChannelInput, ChannelIDs, "ChannelIDs", R"(json:"channel_ids")"));
OMB_REFLECT(api::resultOutput, OMB_FIELD(api::resultOutput, Result, "Result", R"(json:"result")"));
OMB_REFLECT(api::AddDeviceLogInput, OMB_FIELD(api::AddDeviceLogInput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(api::AddDeviceLogInput, BID, "BID", R"(json:"bid")"),
            OMB_FIELD(api::AddDeviceLogInput, Status, "Status", R"(json:"status")"),
            OMB_FIELD(api::AddDeviceLogInput, Remark, "Remark", R"(json:"remark")"),
            OMB_FIELD(api::AddDeviceLogInput, Ext, "Ext", R"(json:"ext")"),
            OMB_FIELD(api::AddDeviceLogInput, CreatedAt, "CreatedAt", R"(json:"created_at")"));
OMB_REFLECT(api::deviceLogsOutput, OMB_FIELD(api::deviceLogsOutput, Items, "Items", R"(json:"items")"));
OMB_REFLECT(api::playOutput, OMB_FIELD(api::playOutput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(api::playOutput, Address, "Address", R"(json:"address")"));
OMB_REFLECT(api::stopLiveOutput, OMB_FIELD(api::stopLiveOutput, ID, "ID", R"(json:"id")"));
OMB_REFLECT(api::channelIDOutput, OMB_FIELD(api::channelIDOutput, ChannelID, "ChannelID", R"(json:"channel_id")"));
OMB_REFLECT(api::DeviceAPI::snapshotInput, OMB_FIELD(api::DeviceAPI::snapshotInput, W, "W", R"(json:"w" form:"w")"),
            OMB_FIELD(api::DeviceAPI::snapshotInput, H, "H", R"(json:"h" form:"h")"),
            OMB_FIELD(api::DeviceAPI::snapshotInput, TimeS, "TimeS", R"(json:"time_s" form:"time_s")"),
            OMB_FIELD(api::DeviceAPI::snapshotInput, Img, "Img", R"(json:"img" form:"img")"));
OMB_REFLECT(api::DeviceAPI::snapshotOutput, OMB_FIELD(api::DeviceAPI::snapshotOutput, Img, "Img", R"(json:"img")"),
            OMB_FIELD(api::DeviceAPI::snapshotOutput, Type, "Type", R"(json:"type")"),
            OMB_FIELD(api::DeviceAPI::snapshotOutput, CreatedAt, "CreatedAt", R"(json:"created_at")"));
OMB_REFLECT(api::DeviceAPI::PTZInput,
            OMB_FIELD(api::DeviceAPI::PTZInput, Direction, "Direction", R"(json:"direction")"),
            OMB_FIELD(api::DeviceAPI::PTZInput, Speed, "Speed", R"(json:"speed")"),
            OMB_FIELD(api::DeviceAPI::PTZInput, ChannelID, "ChannelID", R"(json:"channel_id")"));
OMB_REFLECT(api::DeviceAPI::ptzCruiseInput,
            OMB_FIELD(api::DeviceAPI::ptzCruiseInput, Presets, "Presets", R"(json:"presets")"));
OMB_REFLECT(api::DeviceAPI::findPresetInput,
            OMB_FIELD(api::DeviceAPI::findPresetInput, DeviceID, "DeviceID",
                      R"(json:"device_id" form:"device_id")"),
            OMB_FIELD(api::DeviceAPI::findPresetInput, ChannelID, "ChannelID",
                      R"(json:"channel_id" form:"channel_id")"));
OMB_REFLECT(api::DeviceAPI::setPresetInput,
            OMB_FIELD(api::DeviceAPI::setPresetInput, Index, "Index", R"(json:"index")"),
            OMB_FIELD(api::DeviceAPI::setPresetInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(api::DeviceAPI::setPresetInput, ChannelID, "ChannelID", R"(json:"channel_id")"));
OMB_REFLECT(api::DeviceAPI::deviceIDOutput,
            OMB_FIELD(api::DeviceAPI::deviceIDOutput, DeviceID, "DeviceID", R"(json:"device_id")"));
OMB_REFLECT(media::Core::PresetOutput, OMB_FIELD(media::Core::PresetOutput, name, "Name", R"(json:"name")"),
            OMB_FIELD(media::Core::PresetOutput, index, "Index", R"(json:"index")"),
            OMB_FIELD(media::Core::PresetOutput, enabled, "Enabled", R"(json:"enabled")"));
OMB_REFLECT(api::shareUsersOutput, OMB_FIELD(api::shareUsersOutput, Items, "Items", R"(json:"items")"),
            OMB_FIELD(api::shareUsersOutput, Total, "Total", R"(json:"total")"));
OMB_REFLECT(api::groupSharesOutput, OMB_FIELD(api::groupSharesOutput, Item, "Item", R"(json:"item")"),
            OMB_FIELD(api::groupSharesOutput, Total, "Total", R"(json:"total")"));
