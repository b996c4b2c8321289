// How the device server's events become the device core's and the alarm intake's records.
// Plain functions over copies, so the records never point back into the device registry.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/media/records.h"
#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/plugin/core/alarm/alarm.h"

namespace gosip {
struct NotifyObject;
}

namespace gbcms {

// The maker's two product-family prefixes; a device whose user agent starts with one of them
// (or with "live") is another platform registering as a device.
using MakerPrefixes = std::array<std::string, 2>;
inline const MakerPrefixes kDefaultMakerPrefixes = {"ombr", "talv"};

// The first characters of the agent (all of it when shorter) equal a prefix, ignoring case;
// tried in the order first maker prefix, "live", second maker prefix.
bool IsPlatformAgent(std::string_view userAgent, const MakerPrefixes& makers);

// Catalog entries in their order; a status counts as online only when exactly "ON" or "ONLINE".
std::vector<std::shared_ptr<media::Channel>> ToChannels(const std::vector<gosip::Channel>& list);

// What the device details copy from the registry's record when the event is raised: the
// device core applies them later, from its own task.
struct DeviceDetails {
  std::string transport, sipVersion, firmware, model, lanIP, wanIP, name, manufacturer, source, userAgent;
  MakerPrefixes makers;
  void Apply(media::Device& d) const;
};
DeviceDetails DetailsOf(const gosip::IPC& d, const MakerPrefixes& makers);
media::DeviceChInfo ToDeviceChInfo(const gosip::IPC& d, const MakerPrefixes& makers);

// The alarm of the device (the notification's ids, not the body's) with its "<method>-<type>".
std::shared_ptr<alarmcore::Alarm> ToAlarm(const gosip::NotifyObject& n);

}  // namespace gbcms
