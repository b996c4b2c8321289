// What the core's copies share beside the public fields, and small helpers of its files.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/core/media/core.h"

namespace media {

// The one channel of a pulled or pushed device.
inline std::string FirstChannelID(const std::string& deviceID) { return fmt::format("{}_{:02d}", deviceID, 1); }

// The grants per user name, as loaded; a load that a change overtook is not kept. Bounded by
// the accounts that sign in; emptied when it grows past kMaxUsers anyway.
struct Core::GrantIndex {
  static constexpr std::size_t kMaxUsers = 4096;
  std::mutex mu;
  std::uint64_t gen = 0;
  std::unordered_map<std::string, std::shared_ptr<const UserGrants>> users;
};

struct Core::Shared {
  conc::Chan<Device> delCh{30};
  conc::Chan<std::string> unBindVAZ{10};
  std::atomic<uint64_t> delDropped{0};
  std::function<std::string()> sipPassword;
  std::function<std::expected<void, std::string>(std::string_view, sys::Info&)> ip2info;
  std::function<std::chrono::system_clock::time_point()> now;
  DeleteDeviceHook channelsDeleted;

  // The queue tasks still running.
  std::mutex mu;
  std::condition_variable done;
  int eventTasks = 0, logTasks = 0;
  // Devices whose public host is being located (at most kMaxLookups at once).
  static constexpr size_t kMaxLookups = 4;
  std::set<std::string> lookups;
  // Catalogs of devices not stored yet, the latest per device: a GB28181 device's first
  // catalog can come before the status task has added it. One entry a device that the device
  // server has registered (so bounded by them); nothing is evicted by age: a registration
  // storm of thousands would lose the oldest. What waits for a device that is not added is
  // dropped then, and counted.
  std::mutex parkedMu;
  uint64_t parkedDropped = 0;
  std::map<std::string, std::vector<std::shared_ptr<Channel>>> parked;
  // Parked catalogs whose device is stored now, for the catalog task: not queued, since the
  // catalog queue is full in a registration storm.
  std::deque<std::vector<std::shared_ptr<Channel>>> unparked;
  // Details (DeviceInfo) of devices not stored yet, the latest per device, for the same
  // reason and under the same lock; handed back to the device task once the device is added.
  std::map<std::string, std::function<void(Device&)>> parkedInfo;
  std::deque<DeviceChInfo> unparkedInfo;
  // When each GB28181 device last reported its catalog (as its bridge saw it): an offline
  // event seen before that (a restart's, applied late) leaves the channels to the catalog.
  // A catalog and a device's offline event take the device's stripe around their writes.
  static constexpr size_t kStripes = 64;
  std::array<std::mutex, kStripes> stripes;
  std::mutex seenMu;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> catalogSeen;
  std::mutex& StripeOf(const std::string& deviceID) { return stripes[std::hash<std::string>{}(deviceID) % kStripes]; }
};

std::string Upper(std::string_view s);
// The ONVIF manager's input for a device at deviceIP.
// The device-service address the ONVIF manager is given: host and port, the host alone
// without a port.
std::string OnvifAddr(const Device& d);
OnvifDeviceInput OnvifInput(const Device& d, std::string deviceIP, std::string_view event);
bool NotFound(const orm::Error& e);
// The store error's text for the details.
inline std::string Text(const orm::Error& e) { return e.message(); }

}  // namespace media
