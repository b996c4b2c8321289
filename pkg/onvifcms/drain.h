// Stands in for the device core until it reads the bridge's queues itself: bounded queues of
// the core's capacities, emptied every kDrainEvery by a short task that counts what it takes
// and drops it with a warning. It holds no thread; a sender waits at most one period, and only
// when a queue filled up within it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pkg/onvifcms/onvifcms.h"

namespace conc {
class BlockingTicker;
}

namespace onvifcms {

class DrainQueues : public DeviceQueues {
 public:
  // Capacities of the device core's queues.
  static constexpr size_t kStatusCap = 50, kLogsCap = 30, kChannelCap = 50;
  static constexpr std::chrono::milliseconds kDrainEvery{200};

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
  // Closes the queues and drops what is left; idempotent.
  void Close();

 private:
  DrainQueues();
  void drainOnce();

  std::shared_ptr<StatusCh> status_;
  std::shared_ptr<LogsCh> logs_;
  std::shared_ptr<ChannelCh> channels_;
  std::atomic<uint64_t> nStatus_{0}, nLogs_{0}, nLists_{0}, nChannels_{0};
  std::mutex mu_;  // the closed flag
  std::shared_ptr<conc::BlockingTicker> ticker_;
  bool closed_ = false;
};

}  // namespace onvifcms
