// What the protocol bridges hand over on the device core's event queues (status, device
// details, catalog, logs). The rows themselves (Device, Channel, DeviceLog) are the core's
// records of model.h; the bridges fill their first members.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/media/model/model.h"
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

// Device details: the core calls Fn with its own record of DeviceID.
struct DeviceChInfo {
  std::string DeviceID;
  std::function<void(Device&)> Fn;
};

using StatusCh = conc::Chan<DeviceStatus>;
using DeviceCh = conc::Chan<DeviceChInfo>;
using ChannelCh = conc::Chan<std::vector<std::shared_ptr<Channel>>>;
using LogsCh = conc::Chan<std::shared_ptr<DeviceLog>>;

}  // namespace media
