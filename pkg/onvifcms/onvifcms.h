// The ONVIF bridge: the device manager offered to the device core, and its event receiver that
// turns the manager's events into items on the device core's status, log and channel queues.
// A full queue makes the producing event wait (events go out in order on the blocking pool).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/media/capability.h"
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

// The manager with its receiver, offered to the device core under its capabilities; each one
// passes the call on to the manager (controler.cc). The manager's sync calls that may block
// (name resolution, relay stops) run on the blocking pool, its coroutines on its own loop.
struct Client : public media::OnvifControler,
                public media::Liver,
                public media::Delter,
                public media::PTZer,
                public media::Preseter,
                public media::DeviceControler {
  std::shared_ptr<OnvifNotify> notify;
  std::shared_ptr<onvifsdk::Core> core;

  // Takes a media::OnvifDeviceInput only.
  media::asio::awaitable<media::Result> AddNewDevice(const media::Devicer& device) override;
  media::Expected<std::vector<media::DeviceHost>> Discovery() override;
  void RefreshDeviceList() override;
  // The replies' JSON text.
  media::asio::awaitable<media::Expected<std::string>> GetCapabilities(std::string device) override;
  media::asio::awaitable<media::Expected<std::string>> GetDeviceInformation(std::string device) override;
  media::asio::awaitable<media::Expected<std::string>> GetNetworkInterfaces(std::string device) override;
  // The text is always empty.
  media::asio::awaitable<media::Expected<std::string>> RefreshSnapshot(std::string device,
                                                                        std::string channel) override;

  std::map<std::string, std::string> GetLiveingStreams() override;
  bool Living(const std::string& device, const std::string& channel) override;
  media::asio::awaitable<std::pair<bool, media::Result>> Play(media::PlayInput in, bool removeOnFail) override;
  media::asio::awaitable<std::pair<int64_t, media::Result>> StopPlay(std::string device, std::string channel) override;
  void UpdateStreamKeepalive(media::UpdateStreamKeepaliveInput in) override;

  media::asio::awaitable<media::Result> DeleteDevice(std::string device) override;
  media::asio::awaitable<media::Result> PTZControll(std::string device, std::string channel, std::string command,
                                                    int speed) override;
  media::asio::awaitable<media::Result> PTZStopControll(std::string device, std::string channel) override;
  media::asio::awaitable<media::Expected<std::string>> PresetControl(media::PresetControlInput in) override;
  media::asio::awaitable<media::Expected<std::vector<media::PresetQueryOutput>>> PresetQuery(
      std::string device, std::string channel) override;
  media::asio::awaitable<media::Result> RefreshCatalog(std::string device) override;
};
Client NewClient(ClientOptions opt);

}  // namespace onvifcms
