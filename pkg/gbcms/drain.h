// Stands in for the device core and the alarm core until they read the bridge's queues
// themselves: bounded queues of their capacities, emptied every kDrainEvery by a short task
// on the blocking pool that counts and drops what it takes, with a warning. It holds no thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/media/records.h"
#include "lib/plugin/core/alarm/alarm.h"

namespace conc {
class BlockingTicker;
}

namespace gbcms {

class DrainQueues {
 public:
  static constexpr size_t kStatusCap = 50, kDeviceCap = 50, kChannelCap = 50, kLogsCap = 30, kSipLogCap = 1000;
  static constexpr std::chrono::milliseconds kDrainEvery{200};

  static std::shared_ptr<DrainQueues> Start();
  ~DrainQueues();

  const std::shared_ptr<media::StatusCh> status = std::make_shared<media::StatusCh>(kStatusCap);
  const std::shared_ptr<media::DeviceCh> devices = std::make_shared<media::DeviceCh>(kDeviceCap);
  const std::shared_ptr<media::ChannelCh> channels = std::make_shared<media::ChannelCh>(kChannelCap);
  const std::shared_ptr<media::LogsCh> logs = std::make_shared<media::LogsCh>(kLogsCap);
  const std::shared_ptr<alarmcore::AlarmCh> alarms = std::make_shared<alarmcore::AlarmCh>(alarmcore::kIntakeCap);
  // The SIP trace, until the HTTP layer's event feed reads it.
  const std::shared_ptr<conc::Chan<std::string>> sipLogs = std::make_shared<conc::Chan<std::string>>(kSipLogCap);

  struct Counts {
    uint64_t status = 0, devices = 0, channelLists = 0, logs = 0, alarms = 0, sipLogs = 0;
  };
  Counts Dropped() const;
  // Closes the queues and drops what is left; idempotent.
  void Close();

 private:
  DrainQueues() = default;
  void drainOnce();

  std::atomic<uint64_t> nStatus_{0}, nDevices_{0}, nLists_{0}, nLogs_{0}, nAlarms_{0}, nSipLogs_{0};
  std::mutex mu_;  // the closed flag
  std::shared_ptr<conc::BlockingTicker> ticker_;
  bool closed_ = false;
};

}  // namespace gbcms
