// PL device commands: each request becomes one generic command of the device core. Without a
// bridge for the family's SDK nothing can reach such a device, so every command is refused
// as not supported instead of being answered as done.
#include <array>
#include <utility>

#include "internal/web/api/device/device_api.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/response.h"
#include "pkg/web/auth.h"

namespace api {
namespace {

// Turns HTTP requests for PL devices into generic commands, each made of an action name and a JSON
// text of parameters. The handlers check the body and the device id first, then call PLCommand,
// which refuses with ErrNotSupport while no factory for the PL protocol is available. Typed routes
// build the parameters from a record and answer with a record; the pass-through routes hand the
// raw body on under a name that is found by path or taken from the body. The OMB_REFLECT tables
// give the JSON keys for both the HTTP side and the device side, so changing a key changes both.
struct plToggleInput {
  bool Enabled = false;
};
struct plToggleOutput {
  bool Enabled = false;
  std::string DeviceID;
};
struct plFlipInput {
  bool TB = false, LR = false;
};
struct plFlipOutput {
  bool TB = false, LR = false;
  std::string DeviceID;
};
// Serves in both directions: it is the body and the command parameters when settings are written,
// and the decoded device answer when they are read. It is also merged into the dynamic info reply.
struct PictureParms {
  std::int64_t Channel = 0, Width = 0, Height = 0;
  std::string Codec;
  std::int64_t Bitrate = 0, Profile = 0, FPS = 0, GOP = 0;
};
struct VideoInput {
  std::int64_t ChannelID = 0;
  std::string VideoInputID;
};
// The form in which a device reports its GAT1400 settings. It differs from the set input below by
// RegistryState, which can be read but has no field to be written through.
struct GAT1400Configure {
  std::int64_t Enabled = 0;
  std::string DeviceID, Username, IPv4Address;
  std::int64_t PortNo = 0, HeartbeatTime = 0, RegistryState = 0, HeartbeatCount = 0;
  std::vector<VideoInput> VideoInputList;
  std::string VersionType, PictureUploadType;
};
// DeviceID is part of the settings being sent; the device that receives the command is chosen by
// the id in the path.
struct PLSetDeviceGAT1400ParmsInput {
  std::int64_t Enabled = 0;
  std::string DeviceID, Username, IPv4Address;
  std::int64_t PortNo = 0, HeartbeatTime = 0, HeartbeatCount = 0;
  std::vector<VideoInput> VideoInputList;
  std::string VersionType, PictureUploadType;
};
// The on and off states are integers here, in contrast to the bool of the toggle routes. Its JSON
// keys share one flat object with those of PictureParms and GAT1400Configure, so a new key must
// differ from all of theirs.
struct PLDeviceDynamicInfo {
  std::string IP;
  std::int64_t DiskTotal = 0, DiskFree = 0, LEDEnabled = 0, SpeakerVolume = 0, RecordVolume = 0, LightEnabled = 0,
               LogEnabled = 0, TB = 0, BR = 0;
};
// Used by the volume route and the light route; each handler applies its own range to Value.
struct PLSetVolumeInput {
  std::int64_t Value = 0;
};
struct plValueOutput {
  std::int64_t Value = 0;
  std::string DeviceID;
};
// Wraps what was read from a device, under the key "items"; plParmsOutput does the same for
// settings just written, under "parms".
template <class T>
struct plItemsOutput {
  T Items;
  std::string DeviceID;
};
template <class T>
struct plParmsOutput {
  T Parms;
  std::string DeviceID;
};
// Only the action is decoded. The rest of the body is not lost, since the handler forwards the raw
// text.
struct plCommonInput {
  std::string Action;
};
struct plDeviceOutput {
  std::string DeviceID;
};

}  // namespace
}  // namespace api

OMB_REFLECT(api::plToggleInput, OMB_FIELD(api::plToggleInput, Enabled, "Enabled", R"(json:"enabled")"));
OMB_REFLECT(api::plToggleOutput, OMB_FIELD(api::plToggleOutput, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(api::plToggleOutput, DeviceID, "DeviceID", R"(json:"device_id")"));
OMB_REFLECT(api::plFlipInput, OMB_FIELD(api::plFlipInput, TB, "TB", R"(json:"tb")"),
            OMB_FIELD(api::plFlipInput, LR, "LR", R"(json:"lr")"));
OMB_REFLECT(api::plFlipOutput, OMB_FIELD(api::plFlipOutput, TB, "TB", R"(json:"tb")"),
            OMB_FIELD(api::plFlipOutput, LR, "LR", R"(json:"lr")"),
            OMB_FIELD(api::plFlipOutput, DeviceID, "DeviceID", R"(json:"device_id")"));
OMB_REFLECT(api::PictureParms, OMB_FIELD(api::PictureParms, Channel, "Channel", R"(json:"channel")"),
            OMB_FIELD(api::PictureParms, Width, "Width", R"(json:"width")"),
            OMB_FIELD(api::PictureParms, Height, "Height", R"(json:"height")"),
            OMB_FIELD(api::PictureParms, Codec, "Codec", R"(json:"codec")"),
            OMB_FIELD(api::PictureParms, Bitrate, "Bitrate", R"(json:"bitrate")"),
            OMB_FIELD(api::PictureParms, Profile, "Profile", R"(json:"profile")"),
            OMB_FIELD(api::PictureParms, FPS, "FPS", R"(json:"fps")"),
            OMB_FIELD(api::PictureParms, GOP, "GOP", R"(json:"gop")"));
OMB_REFLECT(api::VideoInput, OMB_FIELD(api::VideoInput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(api::VideoInput, VideoInputID, "VideoInputID", R"(json:"video_input_id")"));
OMB_REFLECT(api::GAT1400Configure, OMB_FIELD(api::GAT1400Configure, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(api::GAT1400Configure, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(api::GAT1400Configure, Username, "Username", R"(json:"username")"),
            OMB_FIELD(api::GAT1400Configure, IPv4Address, "IPv4Address", R"(json:"ipv4_address")"),
            OMB_FIELD(api::GAT1400Configure, PortNo, "PortNo", R"(json:"port_no")"),
            OMB_FIELD(api::GAT1400Configure, HeartbeatTime, "HeartbeatTime", R"(json:"heartbeat_time")"),
            OMB_FIELD(api::GAT1400Configure, RegistryState, "RegistryState", R"(json:"registry_state")"),
            OMB_FIELD(api::GAT1400Configure, HeartbeatCount, "HeartbeatCount", R"(json:"heartbeat_count")"),
            OMB_FIELD(api::GAT1400Configure, VideoInputList, "VideoInputList", R"(json:"video_input_list")"),
            OMB_FIELD(api::GAT1400Configure, VersionType, "VersionType", R"(json:"version_type")"),
            OMB_FIELD(api::GAT1400Configure, PictureUploadType, "PictureUploadType",
                      R"(json:"picture_upload_type")"));
OMB_REFLECT(api::PLSetDeviceGAT1400ParmsInput,
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, IPv4Address, "IPv4Address", R"(json:"ipv4_address")"),
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, PortNo, "PortNo", R"(json:"port_no")"),
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, HeartbeatTime, "HeartbeatTime", R"(json:"heartbeat_time")"),
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, HeartbeatCount, "HeartbeatCount",
                      R"(json:"heartbeat_count")"),
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, VideoInputList, "VideoInputList",
                      R"(json:"video_input_list")"),
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, VersionType, "VersionType", R"(json:"version_type")"),
            OMB_FIELD(api::PLSetDeviceGAT1400ParmsInput, PictureUploadType, "PictureUploadType",
                      R"(json:"picture_upload_type")"));
OMB_REFLECT(api::PLDeviceDynamicInfo, OMB_FIELD(api::PLDeviceDynamicInfo, IP, "IP", R"(json:"ip")"),
            OMB_FIELD(api::PLDeviceDynamicInfo, DiskTotal, "DiskTotal", R"(json:"disk_total")"),
            OMB_FIELD(api::PLDeviceDynamicInfo, DiskFree, "DiskFree", R"(json:"disk_free")"),
            OMB_FIELD(api::PLDeviceDynamicInfo, LEDEnabled, "LEDEnabled", R"(json:"led_enabled")"),
            OMB_FIELD(api::PLDeviceDynamicInfo, SpeakerVolume, "SpeakerVolume", R"(json:"speaker_volume")"),
            OMB_FIELD(api::PLDeviceDynamicInfo, RecordVolume, "RecordVolume", R"(json:"record_volume")"),
            OMB_FIELD(api::PLDeviceDynamicInfo, LightEnabled, "LightEnabled", R"(json:"light_enabled")"),
            OMB_FIELD(api::PLDeviceDynamicInfo, LogEnabled, "LogEnabled", R"(json:"log_enabled")"),
            OMB_FIELD(api::PLDeviceDynamicInfo, TB, "TB", R"(json:"tb")"),
            OMB_FIELD(api::PLDeviceDynamicInfo, BR, "BR", R"(json:"br")"));
OMB_REFLECT(api::PLSetVolumeInput, OMB_FIELD(api::PLSetVolumeInput, Value, "Value", R"(json:"value")"));
OMB_REFLECT(api::plValueOutput, OMB_FIELD(api::plValueOutput, Value, "Value", R"(json:"value")"),
            OMB_FIELD(api::plValueOutput, DeviceID, "DeviceID", R"(json:"device_id")"));
// The two templates need partial specialisations written by hand so that one description covers
// every T; the OMB_REFLECT lines around them each name a single concrete type.
template <class T>
struct fn::Describe<api::plItemsOutput<T>> {
  static constexpr auto fields =
      std::make_tuple(OMB_FIELD(api::plItemsOutput<T>, Items, "Items", R"(json:"items")"),
                      OMB_FIELD(api::plItemsOutput<T>, DeviceID, "DeviceID", R"(json:"device_id")"));
};
template <class T>
struct fn::Describe<api::plParmsOutput<T>> {
  static constexpr auto fields =
      std::make_tuple(OMB_FIELD(api::plParmsOutput<T>, Parms, "Parms", R"(json:"parms")"),
                      OMB_FIELD(api::plParmsOutput<T>, DeviceID, "DeviceID", R"(json:"device_id")"));
};
// This key is written "Action" with a capital, unlike the lower-case keys of the other records.
OMB_REFLECT(api::plCommonInput, OMB_FIELD(api::plCommonInput, Action, "Action", R"(json:"Action")"));
OMB_REFLECT(api::plDeviceOutput, OMB_FIELD(api::plDeviceOutput, DeviceID, "DeviceID", R"(json:"device_id")"));

namespace api {
namespace {

// Action names of the generic command for the routes that fix no pass-through name.
constexpr std::string_view kLogToggle = "PL_COMMAND_LOG";
constexpr std::string_view kLEDToggle = "PL_COMMAND_LED";
constexpr std::string_view kScreenTurn = "PL_COMMAND_SCREEN_TURN";
constexpr std::string_view kGetVideo = "PL_COMMAND_GET_VIDEO";
constexpr std::string_view kSetVideo = "PL_COMMAND_SET_VIDEO";
constexpr std::string_view kGAT1400Get = "PL_COMMAND_GAT1400_GET";
constexpr std::string_view kGAT1400Set = "PL_COMMAND_GAT1400_SET";
constexpr std::string_view kVolumeSet = "PL_COMMAND_VOLUME_SET";
constexpr std::string_view kLight = "PL_COMMAND_LIGHT";
// The log, LED and dynamic info names have no path in the table below. The other constants repeat
// names that the table also holds, so a renamed command has to be changed in both places.
constexpr std::string_view kDynamicInfo = "PL_COMMAND_DYNAMIC_INFO_GET";

// The pass-through routes' path actions and their command names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kClientCommands{{
    {"/api/system/control", "PL_COMMAND_SYS_CONTROL"},
    {"/api/light/get", "PL_COMMAND_LIGHT_GET"},
    {"/api/light/set", "PL_COMMAND_LIGHT"},
    {"/api/light/hint/set", "PL_COMMAND_LIGHT_HINT"},
    {"/api/light/hint/get", "PL_COMMAND_LIGHT_HINT_GET"},
    {"/api/image/turn/set", "PL_COMMAND_SCREEN_TURN"},
    {"/api/image/turn/get", "PL_COMMAND_SCREEN_TURN_GET"},
    {"/api/avc/video/set", "PL_COMMAND_SET_VIDEO"},
    {"/api/avc/video/get", "PL_COMMAND_GET_VIDEO"},
    {"/api/avc/audio/set", "PL_COMMAND_SET_AUDIO"},
    {"/api/avc/audio/get", "PL_COMMAND_GET_AUDIO"},
    {"/api/avc/volume/set", "PL_COMMAND_VOLUME_SET"},
    {"/api/avc/volume/get", "PL_COMMAND_VOLUME_GET"},
    {"/api/system/sd_card", "PL_COMMAND_SDCARD_GET"},
    {"/api/system/sd_card/format", "PL_COMMAND_SDCARD_FORMAT"},
    {"/api/broadcast/set", "PL_COMMAND_BCAST_PLAY"},
    {"/api/broadcast/stop", "PL_COMMAND_BCAST_STOP"},
    {"/alarm/edit", "PL_COMMAND_DETECT_ALARM_EDIT"},
    {"/alarm/get", "PL_COMMAND_DETECT_ALARM_GET"},
    {"/api/system/network/get", "PL_COMMAND_NET_GET"},
    {"/api/system/network/set", "PL_COMMAND_NET_SET"},
    {"/api/image/osd/set", "PL_COMMAND_OSD_EDIT"},
    {"/api/image/osd/get", "PL_COMMAND_OSD_GET"},
    {"/ota/upgrade", "PL_COMMAND_OTA_UPGRADE"},
    {"/api/gat1400/set", "PL_COMMAND_GAT1400_SET"},
    {"/api/gat1400/get", "PL_COMMAND_GAT1400_GET"},
    {"/api/preset/panorama", "PL_COMMAND_PTZ_PANORAMA_CRUISE"},
    {"/api/preset/lock", "PL_COMMAND_PTZ_CRUISE_LOCK"},
    {"/api/preset/status", "PL_COMMAND_PTZ_STATUS_GET"},
    {"/api/preset/curise", "PL_COMMAND_PTZ_PRESET_CRUISE"},
    {"/api/preset/point", "PL_COMMAND_PTZ_GET_PRESET_POINT"},
    {"/api/preset/set", "PL_COMMAND_PTZ_PRESET_CONTROL"},
    {"/api/preset/delete", "PL_COMMAND_PTZ_PRESET_CONTROL"},
    {"/api/preset/jump", "PL_COMMAND_PTZ_PRESET_CONTROL"},
    {"/api/p2p/talk/start", "P2P_TALK_START"},
    {"/api/p2p/talk/stop", "P2P_TALK_STOP"},
}};

// Finds the command by exact match, leading slash included: "/api/light/get" gives
// PL_COMMAND_LIGHT_GET, and an unknown action gives an empty view. The views point at string
// literals and stay valid after the call. Preset set, delete and jump share one command name, so
// only the body can tell them apart. The array size is written out as 36 and has to change with
// the entries, because unused places would hold empty pairs.
std::string_view ClientCommand(std::string_view action) {
  for (const auto& [a, cmd] : kClientCommands)
    if (a == action) return cmd;
  return {};
}

// A device's answer decoded into the route's record.
template <class T>
std::optional<web::Error> DecodeAnswer(std::string_view text, T& out) {
  // An answer that cannot be decoded is reported as a bad request with the JSON error as detail,
  // the same form a bad client body gets.
  if (auto r = jsonx::Unmarshal(text, out); !r)
    return web::ErrBadRequest.With(web::HanddleJSONErr(web::BindError{std::move(r.error()), {}}).value_or(""));
  return std::nullopt;
}

// The result is the error, so an empty optional means that the id is well formed. Whether such a
// device exists is not decided here.
std::optional<web::Error> CheckDeviceID(std::string_view id) {
  if (!ValidID(id)) return web::ErrBadRequest.Msg("ID格式有误");
  return std::nullopt;
}

// Gives the digits that are pasted unquoted into the parameters: a true flag reaches the device as
// the number 1, not as true or "1".
const char* Flag(bool b) { return b ? "1" : "0"; }

// The device's answer to one generic command. The core's command is a placeholder that
// reaches no device unless the family's bridge is wired: until then the answer is
// ErrNotSupport, never an empty success.
media::Res<std::string> PLCommand(media::Core& core, const std::string& deviceID, std::string_view action,
                                  const std::string& params) {
  // Only the presence of the factory is tested, and the command itself goes through the core. The
  // refusal carries the action and the factory's error, so a caller sees which command was not
  // supported. Handlers in this file should go through this function and not call PLCommonHandler
  // directly, or they would skip the test.
  if (auto b = core.Factory(media::kProtocolPLSDK); !b)
    return std::unexpected(pkgweb::ErrNotSupport.Withf("{}: {}", action, b.error()));
  return core.PLCommonHandler(conc::Context(), deviceID, std::string(action), params);
}
}  // namespace

void DeviceAPI::plDeviceLogToggle(http::Context& c) const {
  plToggleInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  // For a body with enabled set to true the parameters are {"enabled":1}.
  auto r = PLCommand(*core_, id, kLogToggle, std::string(R"({"enabled":)") + Flag(in.Enabled) + "}");
  if (!r) return web::Fail(c, r.error());
  // The reply repeats the requested state once the command has succeeded; it is not read back from
  // the device.
  web::Success(c, plToggleOutput{in.Enabled, id});
}

void DeviceAPI::plDeviceLEDToggle(http::Context& c) const {
  plToggleInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  auto r = PLCommand(*core_, id, kLEDToggle, std::string(R"({"enabled":)") + Flag(in.Enabled) + "}");
  if (!r) return web::Fail(c, r.error());
  web::Success(c, plToggleOutput{in.Enabled, id});
}

void DeviceAPI::plDevicePictureFlip(http::Context& c) const {
  plFlipInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  // A request with only tb set sends {"tb":1,"lr":0}. Both flags go out each time, so a flag
  // missing from the request is sent as 0.
  auto r = PLCommand(*core_, id, kScreenTurn,
                     std::string(R"({"tb":)") + Flag(in.TB) + R"(,"lr":)" + Flag(in.LR) + "}");
  if (!r) return web::Fail(c, r.error());
  web::Success(c, plFlipOutput{in.TB, in.LR, id});
}

void DeviceAPI::plGetDevicePictureParms(http::Context& c) const {
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  // A read has no parameters, but the command still gets a valid JSON object instead of an empty
  // text.
  auto r = PLCommand(*core_, id, kGetVideo, "{}");
  if (!r) return web::Fail(c, r.error());
  plItemsOutput<PictureParms> out{{}, id};
  // Decodes straight into the reply record, so the client gets the typed fields and not the
  // device's text as it came.
  if (auto e = DecodeAnswer(*r, out.Items)) return web::Fail(c, *e);
  web::Success(c, out);
}

void DeviceAPI::plSetDevicePictureParms(http::Context& c) const {
  PictureParms in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  // The parameters are written anew from the record and not copied from the body, so keys unknown
  // to PictureParms do not reach the device.
  auto r = PLCommand(*core_, id, kSetVideo, jsonx::Marshal(in));
  if (!r) return web::Fail(c, r.error());
  web::Success(c, plParmsOutput<PictureParms>{in, id});
}

void DeviceAPI::plGetDeviceGAT1400Parms(http::Context& c) const {
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  auto r = PLCommand(*core_, id, kGAT1400Get, "{}");
  if (!r) return web::Fail(c, r.error());
  plItemsOutput<GAT1400Configure> out{{}, id};
  if (auto e = DecodeAnswer(*r, out.Items)) return web::Fail(c, *e);
  web::Success(c, out);
}

void DeviceAPI::plSetDeviceGAT1400Parms(http::Context& c) const {
  PLSetDeviceGAT1400ParmsInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  // Address, user name and port are required whatever Enabled says, so a request that switches the
  // feature off must carry them too. The check comes before the id check, and its message wins
  // when both are wrong.
  if (in.IPv4Address.empty() || in.Username.empty() || in.PortNo == 0)
    return web::Fail(c, web::ErrBadRequest.Msg("请检查请求参数！"));
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  auto r = PLCommand(*core_, id, kGAT1400Set, jsonx::Marshal(in));
  if (!r) return web::Fail(c, r.error());
  web::Success(c, plParmsOutput<PLSetDeviceGAT1400ParmsInput>{in, id});
}

void DeviceAPI::plSetVolume(http::Context& c) const {
  PLSetVolumeInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  // Both ends are allowed: 0 and 100 pass, -1 and 101 are refused. A body without a value leaves
  // the default 0, which passes as well.
  if (in.Value < 0 || in.Value > 100) return web::Fail(c, web::ErrBadRequest.Msg("请检查请求参数!"));
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  auto r = PLCommand(*core_, id, kVolumeSet, R"({"value":)" + std::to_string(in.Value) + "}");
  if (!r) return web::Fail(c, r.error());
  web::Success(c, plValueOutput{in.Value, id});
}

void DeviceAPI::plDeviceLightToggle(http::Context& c) const {
  PLSetVolumeInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  // The light takes 0, 1 or 2, a narrower range than the volume although both use the same input
  // record.
  if (in.Value < 0 || in.Value > 2) return web::Fail(c, web::ErrBadRequest.Msg("请检查请求参数！"));
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  auto r = PLCommand(*core_, id, kLight, R"({"value":)" + std::to_string(in.Value) + "}");
  if (!r) return web::Fail(c, r.error());
  web::Success(c, plValueOutput{in.Value, id});
}

void DeviceAPI::plDeviceRealTimeDynamicInfo(http::Context& c) const {
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  PLDeviceDynamicInfo info;
  PictureParms picture;
  GAT1400Configure gat;
  // Sends one read command and decodes its answer into rec, whose type is deduced so that the same
  // steps serve three different records. It returns the first error of either step.
  auto ask = [&](std::string_view action, auto& rec) -> std::optional<web::Error> {
    auto r = PLCommand(*core_, id, action, "{}");
    if (!r) return r.error();
    return DecodeAnswer(*r, rec);
  };
  // The three commands run one after the other and the first failure ends the request, so a client
  // never gets a partial set.
  if (auto e = ask(kDynamicInfo, info)) return web::Fail(c, *e);
  if (auto e = ask(kGetVideo, picture)) return web::Fail(c, *e);
  if (auto e = ask(kGAT1400Get, gat)) return web::Fail(c, *e);
  // One flat object of the three records' keys.
  nlohmann::json items = nlohmann::json::parse(jsonx::Marshal(info));
  // The records are turned into JSON objects because update merges by key. A later record would
  // overwrite an equal key of an earlier one; at present the three sets of keys do not overlap.
  items.update(nlohmann::json::parse(jsonx::Marshal(picture)));
  items.update(nlohmann::json::parse(jsonx::Marshal(gat)));
  // The outer device_id is the id from the path. The one inside items comes from the device's
  // GAT1400 settings and may differ.
  web::SuccessJSON(c, nlohmann::json{{"items", std::move(items)}, {"device_id", id}});
}

void DeviceAPI::plCommonHandler(http::Context& c) const {
  plCommonInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  // The body was decoded only to learn the action. The device gets the original text, so keys that
  // plCommonInput does not know pass through, as does "Action" itself.
  auto r = PLCommand(*core_, id, in.Action, std::string(c.Body()));
  if (!r) return web::Fail(c, r.error());
  web::Success(c, plDeviceOutput{id});
}

void DeviceAPI::plGetCommand(http::Context& c) const {
  std::string_view command = ClientCommand(c.Param("action"));
  // No record is decoded on this route, so the size limit has to be tested here before the body is
  // used.
  if (c.BodyTooLarge()) return web::Fail(c, web::ErrBadRequest.With(std::string(web::kBodyTooLarge)));
  std::string id(c.Param("id"));
  if (auto e = CheckDeviceID(id)) return web::Fail(c, *e);
  // The body goes on unparsed, which leaves the meaning of its parameters to the command chosen by
  // the path.
  auto r = PLCommand(*core_, id, command, std::string(c.Body()));
  if (!r) return web::Fail(c, r.error());
  web::SuccessJSON(c, nlohmann::json::object());
}

// Reads and writes need no separate code, because the table entry for the path already decides
// which command is sent.
void DeviceAPI::plSetCommand(http::Context& c) const { plGetCommand(c); }

}  // namespace api
