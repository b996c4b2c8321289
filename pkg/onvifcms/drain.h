// Stands in for the device core until it reads the bridge's queues itself: bounded queues of
// the core's capacities, each emptied by one reader that counts what it takes and drops it
// with a warning, so the bridge's sends never wait for long.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "pkg/onvifcms/onvifcms.h"

namespace onvifcms {

class DrainQueues : public DeviceQueues {
 public:
  // Capacities of the device core's queues.
  static constexpr size_t kStatusCap = 50, kLogsCap = 30, kChannelCap = 50;

  // Starts the three readers on the blocking pool.
  static std::shared_ptr<DrainQueues> Start();
  ~DrainQueues() override;

  std::shared_ptr<StatusCh> StatusQueue() override { return status_; }
  std::shared_ptr<LogsCh> LogsQueue() override { return logs_; }
  std::shared_ptr<ChannelCh> ChannelQueue() override { return channels_; }

  // Items taken and dropped so far; channels counts the channel records inside the lists.
  struct Counts {
    uint64_t status = 0, logs = 0, channelLists = 0, channels = 0;
  };
  Counts Dropped() const;
  // Closes the queues; the readers drop what is left and end.
  void Close();

 private:
  DrainQueues();
  std::shared_ptr<StatusCh> status_;
  std::shared_ptr<LogsCh> logs_;
  std::shared_ptr<ChannelCh> channels_;
  struct Counters {
    std::atomic<uint64_t> status{0}, logs{0}, channelLists{0}, channels{0};
  };
  std::shared_ptr<Counters> counts_;
};

}  // namespace onvifcms
