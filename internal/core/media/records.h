// The device core's records that the protocol bridges fill and hand over on the core's event
// queues (status, device details, catalog, logs). Only the fields a bridge sets live here;
// the device core owns the rest of its records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/conc/chan.h"

namespace media {

using Time = std::chrono::system_clock::time_point;

struct DeviceStatus {
  std::string DeviceID, ChannelID;
  bool IsOnline = false;
  std::string Reason;
  Time UpdatedAt;
  std::string Addr;  // where the device's messages come from
};

struct ChannelExt {
  int64_t Parental = 0;
  std::string ParentID;
};

// The core sets ID, protocol, transport and the enabled flag itself. The fields after Status
// have initialisers: a bridge without them may leave them out of its initialiser list.
struct Channel {
  std::string ID, DeviceID, Name, BID;
  bool Status = false;
  std::string Remark{}, IP{};
  int64_t PTZType = 0;
  ChannelExt Ext{};
};

struct DeviceExt {
  std::string LanIP, WanIP, Manufacturer, RemoteIP;
};
struct DeviceGB {
  std::string SIPTransport, SIPVersion;
};

// The part of the core's device record that a bridge's device details fill.
struct Device {
  std::string Name, Version, Model;
  DeviceExt Ext;
  DeviceGB GB;
  bool ISPlatform = false;
};

// Device details: the core calls Fn with its own record of DeviceID.
struct DeviceChInfo {
  std::string DeviceID;
  std::function<void(Device&)> Fn;
};

inline constexpr std::string_view kLogOn = "ON";
inline constexpr std::string_view kLogOff = "OFF";
inline constexpr std::string_view kLiveOn = "LIVE:ON";
inline constexpr std::string_view kLiveOff = "LIVE:OFF";

struct DeviceLog {
  Time CreatedAt, UpdatedAt;
  std::string DeviceID, BID, Status, Remark;
};

using StatusCh = conc::Chan<DeviceStatus>;
using DeviceCh = conc::Chan<DeviceChInfo>;
using ChannelCh = conc::Chan<std::vector<std::shared_ptr<Channel>>>;
using LogsCh = conc::Chan<std::shared_ptr<DeviceLog>>;

}  // namespace media
