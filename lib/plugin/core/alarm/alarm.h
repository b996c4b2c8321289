// The alarm record as the device bridges hand it to the alarm intake. The alarm core adds its
// id, times, snapshots, paths and template when it stores one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lib/pkg/conc/chan.h"

// Not "alarm": that name is taken by the C library's alarm().
namespace alarmcore {

struct Alarm {
  std::string DeviceID, ChannelID;
  int64_t Priority = 0, Method = 0;
  std::string Type;  // "<method>-<alarm type>"
  int64_t EventType = 0;
  std::string AlarmTime;  // as the device wrote it
  std::string AlarmDescription;
  double Longitude = 0, Latitude = 0;
};

inline constexpr std::size_t kIntakeCap = 200;
using AlarmCh = conc::Chan<std::shared_ptr<Alarm>>;

}  // namespace alarmcore
