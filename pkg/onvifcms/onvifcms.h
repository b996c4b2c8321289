// The ONVIF bridge: the device manager offered to the device core, and its event receiver that
// turns the manager's events into items on the device core's status, log and channel queues.
// A full queue makes the producing event wait (events go out in order on the blocking pool).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/media/records.h"
#include "lib/onvifsdk/core/core.h"

namespace onvifcms {

// The device core's records (shared with the GB28181 bridge).
using media::Channel;
using media::ChannelCh;
using media::DeviceLog;
using media::DeviceStatus;
using media::kLiveOff;
using media::LogsCh;
using media::StatusCh;

// The device core's side of the bridge: it owns the three queues (and their capacities) and
// drains each with a task of its own.
class DeviceQueues {
 public:
  virtual ~DeviceQueues() = default;
  virtual std::shared_ptr<StatusCh> StatusQueue() = 0;
  virtual std::shared_ptr<LogsCh> LogsQueue() = 0;
  virtual std::shared_ptr<ChannelCh> ChannelQueue() = 0;
};

class OnvifNotify : public onvifsdk::OnvifCMSer {
 public:
  OnvifNotify(std::shared_ptr<StatusCh> status, std::shared_ptr<LogsCh> logs, std::shared_ptr<ChannelCh> channels)
      : statusCh_(std::move(status)), streamCh_(std::move(logs)), channelCh_(std::move(channels)) {}
  void OnChannelNotify(std::vector<onvifsdk::ChannelStatus> channels) override;
  void OnStatusNotify(onvifsdk::DeviceStatus status) override;
  // Only live-stream notices (kind 0) pass, as "LIVE:OFF" log entries with the reason.
  void OnStreamNotify(onvifsdk::StreamNotify notice) override;

 private:
  std::shared_ptr<StatusCh> statusCh_;
  std::shared_ptr<LogsCh> streamCh_;
  std::shared_ptr<ChannelCh> channelCh_;
};

struct ClientOptions {
  std::shared_ptr<std::atomic<int64_t>> maxKeepaliveMs;  // the configuration's idle limit, shared
  std::shared_ptr<StatusCh> statusCh;
  std::shared_ptr<LogsCh> logsCh;
  std::shared_ptr<ChannelCh> channelCh;
  std::string cmsURL;          // "http://<LanIP>:<Port>" of the application
  onvifsdk::CoreOptions core;  // the rest of the manager's settings (discovery, poll, snapshots)
};

// The manager with its receiver; the status poll, the first discovery pass (when on) and the
// relay keep-alive are running when it returns.
struct Client {
  std::shared_ptr<OnvifNotify> notify;
  std::shared_ptr<onvifsdk::Core> core;
};
Client NewClient(ClientOptions opt);

}  // namespace onvifcms
