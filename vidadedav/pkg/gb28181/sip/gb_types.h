// The records of the built-in GB28181 server that its HTTP routes read and write, and the
// operations the routes ask of it. Plain records: the route package includes only this.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/web/jsonx.h"

namespace gbsip {

using ResCode = int64_t;

// Shared by ReqPlay and ReqStop, so play and stop requests are described by the same JSON keys.
// IsWaitKeyFrame is an integer where SinglePort is a bool.
struct PlayInfo {
  std::string NetWork;  // "udp" or "tcp"; anything else counts as "udp"
  std::string DeviceId;
  std::string ChannelId;
  std::string StreamName;  // empty: the channel id
  bool SinglePort = false;
  std::string DumpFileName;
  int64_t IsWaitKeyFrame = 0;
};
struct ReqPlay {
  gbsip::PlayInfo PlayInfo;  // embedded
};
struct ReqStop {
  gbsip::PlayInfo PlayInfo;  // embedded
};
// StartPlay returns this next to a ResCode. Reason has no entry in the reflection list below, so
// code that walks the reflected fields sees StreamName alone.
struct RespPlay {
  std::string StreamName;
  std::string Reason;  // why the play failed; not part of the success reply
};
struct ReqUpdateNotify {
  std::string DeviceId;
};

// The directions are independent flags, so Up together with Left describes a diagonal move, and
// the record itself does not rule out opposite pairs. Speed starts at 0, which lies outside 1..8,
// so it has to be set before use.
struct PtzDirection {
  std::string DeviceId, ChannelId;
  bool Up = false, Down = false, Left = false, Right = false;
  uint8_t Speed = 0;  // 1..8
};
struct PtzZoom {
  std::string DeviceId, ChannelId;
  bool ZoomOut = false, ZoomIn = false;
  uint8_t Speed = 0;
};
struct PtzFi {
  std::string DeviceId, ChannelId;
  bool IrisIn = false, IrisOut = false, FocusNear = false, FocusFar = false;
  uint8_t Speed = 0;
};
// A default record means Cmd 0 (set) with Point 0, which is below the first valid preset, so Point
// has to be filled in even when Cmd is left alone.
struct PtzPreset {
  std::string DeviceId, ChannelId;
  uint8_t Cmd = 0;    // 0 set, 1 delete, 2 go to
  uint8_t Point = 0;  // 1..50
};
// Names the channel alone: a stop does not say which movement it ends.
struct PtzStop {
  std::string DeviceId, ChannelId;
};

// All values are text, Longitude and Latitude included, so a reader that wants numbers must
// convert them and cope with empty strings.
struct ChannelItem {
  std::string ChannelId, Name, Manufacturer, Owner, CivilCode, Address, Status, Longitude, Latitude;
};
struct DeviceItem {
  std::string DeviceId;
  jsonx::Array<ChannelItem> Channels;
};
struct DeviceInfos {
  jsonx::Array<DeviceItem> DeviceItems;
};

// What the /api/gb routes drive; codes of the stream server API's table (0 success).
class IGbObserver {
 public:
  virtual ~IGbObserver() = default;
  virtual DeviceInfos GetDeviceInfos() = 0;
  // The method name hides the struct of the same name inside the class, so the parameter type
  // needs its gbsip:: prefix. The same holds for the other Ptz methods.
  virtual ResCode PtzDirection(const gbsip::PtzDirection& req) = 0;
  virtual ResCode PtzFi(const gbsip::PtzFi& req) = 0;
  virtual ResCode PtzPreset(const gbsip::PtzPreset& req) = 0;
  virtual ResCode PtzStop(const gbsip::PtzStop& req) = 0;
  virtual ResCode PtzZoom(const gbsip::PtzZoom& req) = 0;
  // The request comes by value, so an implementation may fill in defaults, such as an empty
  // StreamName, without changing the caller's record.
  virtual std::pair<RespPlay, ResCode> StartPlay(ReqPlay req) = 0;
  virtual ResCode StopPlay(ReqStop req) = 0;
  virtual ResCode UpdateAllNotify() = 0;
  virtual ResCode UpdateNotify(const std::string& deviceId) = 0;
};

}  // namespace gbsip

// Registers a member under its C++ name plus a tag made by joining adjacent literals: NetWork with
// "network" gives json:"network". The key must therefore be a string literal.
#define GBSIP_F(T, m, key) OMB_FIELD(T, m, #m, "json:\"" key "\"")
OMB_REFLECT(gbsip::PlayInfo, GBSIP_F(gbsip::PlayInfo, NetWork, "network"), GBSIP_F(gbsip::PlayInfo, DeviceId, "device_id"),
            GBSIP_F(gbsip::PlayInfo, ChannelId, "channel_id"), GBSIP_F(gbsip::PlayInfo, StreamName, "stream_name"),
            GBSIP_F(gbsip::PlayInfo, SinglePort, "single_port"),
            GBSIP_F(gbsip::PlayInfo, DumpFileName, "dump_file_name"),
            GBSIP_F(gbsip::PlayInfo, IsWaitKeyFrame, "is_wait_key_frame"));
// The embedded record is registered without a name or key of its own, unlike the fields made with
// GBSIP_F.
OMB_REFLECT(gbsip::ReqPlay, OMB_FIELD(gbsip::ReqPlay, PlayInfo, "", ""));
OMB_REFLECT(gbsip::ReqStop, OMB_FIELD(gbsip::ReqStop, PlayInfo, "", ""));
OMB_REFLECT(gbsip::RespPlay, GBSIP_F(gbsip::RespPlay, StreamName, "stream_name"));
OMB_REFLECT(gbsip::ReqUpdateNotify, GBSIP_F(gbsip::ReqUpdateNotify, DeviceId, "device_id"));
OMB_REFLECT(gbsip::PtzDirection, GBSIP_F(gbsip::PtzDirection, DeviceId, "device_id"),
            GBSIP_F(gbsip::PtzDirection, ChannelId, "channel_id"), GBSIP_F(gbsip::PtzDirection, Up, "up"),
            GBSIP_F(gbsip::PtzDirection, Down, "down"), GBSIP_F(gbsip::PtzDirection, Left, "left"),
            GBSIP_F(gbsip::PtzDirection, Right, "right"), GBSIP_F(gbsip::PtzDirection, Speed, "speed"));
OMB_REFLECT(gbsip::PtzZoom, GBSIP_F(gbsip::PtzZoom, DeviceId, "device_id"), GBSIP_F(gbsip::PtzZoom, ChannelId, "channel_id"),
            GBSIP_F(gbsip::PtzZoom, ZoomOut, "zoom_out"), GBSIP_F(gbsip::PtzZoom, ZoomIn, "zoom_in"),
            GBSIP_F(gbsip::PtzZoom, Speed, "speed"));
OMB_REFLECT(gbsip::PtzFi, GBSIP_F(gbsip::PtzFi, DeviceId, "device_id"), GBSIP_F(gbsip::PtzFi, ChannelId, "channel_id"),
            GBSIP_F(gbsip::PtzFi, IrisIn, "iris_in"), GBSIP_F(gbsip::PtzFi, IrisOut, "iris_out"),
            GBSIP_F(gbsip::PtzFi, FocusNear, "focus_near"), GBSIP_F(gbsip::PtzFi, FocusFar, "focus_far"),
            GBSIP_F(gbsip::PtzFi, Speed, "speed"));
OMB_REFLECT(gbsip::PtzPreset, GBSIP_F(gbsip::PtzPreset, DeviceId, "device_id"),
            GBSIP_F(gbsip::PtzPreset, ChannelId, "channel_id"), GBSIP_F(gbsip::PtzPreset, Cmd, "cmd"),
            GBSIP_F(gbsip::PtzPreset, Point, "point"));
OMB_REFLECT(gbsip::PtzStop, GBSIP_F(gbsip::PtzStop, DeviceId, "device_id"), GBSIP_F(gbsip::PtzStop, ChannelId, "channel_id"));
// civilCode is the one camel-case key among these records; respelling it to match the others would
// change the JSON.
OMB_REFLECT(gbsip::ChannelItem, GBSIP_F(gbsip::ChannelItem, ChannelId, "channel_id"), GBSIP_F(gbsip::ChannelItem, Name, "name"),
            GBSIP_F(gbsip::ChannelItem, Manufacturer, "manufacturer"), GBSIP_F(gbsip::ChannelItem, Owner, "owner"),
            GBSIP_F(gbsip::ChannelItem, CivilCode, "civilCode"), GBSIP_F(gbsip::ChannelItem, Address, "address"),
            GBSIP_F(gbsip::ChannelItem, Status, "status"), GBSIP_F(gbsip::ChannelItem, Longitude, "longitude"),
            GBSIP_F(gbsip::ChannelItem, Latitude, "latitude"));
OMB_REFLECT(gbsip::DeviceItem, GBSIP_F(gbsip::DeviceItem, DeviceId, "device_id"), GBSIP_F(gbsip::DeviceItem, Channels, "channels"));
OMB_REFLECT(gbsip::DeviceInfos, GBSIP_F(gbsip::DeviceInfos, DeviceItems, "device_items"));
#undef GBSIP_F
