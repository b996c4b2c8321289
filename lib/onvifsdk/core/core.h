// The ONVIF device manager: registered cameras, their media profiles as channels, the status
// poll, PTZ, presets and snapshots. Work on cameras runs as coroutines on one event loop of the
// manager; the public calls are safe from any thread. Passwords stay inside: no record, event,
// log line or error the manager hands out holds one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/onvifsdk/pkg/onvif/client/calls.h"

namespace onvifsdk {

using Clock = std::chrono::system_clock;

struct ChannelStatus {
  std::string ID, DeviceID, Name, BID;
  bool Status = false;
};

struct DeviceStatus {
  std::string DeviceID, ChannelID;
  bool IsOnline = false;
  std::string Reason;
  Clock::time_point UpdatedAt;
  std::string Addr;
};

struct StreamNotify {
  std::string Reason;
  Clock::time_point LastUpdatedAt;
  std::string DeviceID, ChannelID;
  int T = 0;
};

// The event receiver (the bridge). Events arrive one at a time, in the order they were made,
// on the blocking pool, so a receiver may wait on a full queue.
class OnvifCMSer {
 public:
  virtual ~OnvifCMSer() = default;
  virtual void OnChannelNotify(std::vector<ChannelStatus> channels) = 0;
  virtual void OnStatusNotify(DeviceStatus status) = 0;
  virtual void OnStreamNotify(StreamNotify notice) = 0;
};

struct DeviceInput {
  std::string DeviceID, DeviceIP, Username, Password, Protocol, Event;
};

// What a caller may see of a device: no password.
struct DeviceView {
  std::string DeviceID, IP, UserName, Protocol;
  bool Status = false;
  bool AuthFailed = false;  // the camera refused the credentials at the last contact
  std::vector<ChannelStatus> Channels;
};

// A host that WS-Discovery found, and whether registered devices use that address.
struct DeviceHost {
  std::string Host, InterfaceName;
  bool Exist = false;
  int Num = 0;
};
// Sort key of a host: its dot-separated parts, each cut at "-" and padded to three digits.
std::string versionToStr(const std::string& host);
void SortByDeviceHosts(std::vector<DeviceHost>& hosts);

struct PresetQueryOutput {
  std::string Token, Name;
  double PanX = 0, TiltY = 0, ZoomX = 0;
};

struct PresetControlInput {
  std::string DeviceID, ChannelID, Cmd, Name;
  int Preset = 0;
};

// One relay stream of a channel, pulled by a stream server from the camera's RTSP address.
struct StreamInfo {
  std::string Key, VAZStreamName, DeviceID, ChannelID;
  bool Status = false;
  std::string KeepAliveURL;
  Clock::time_point CreatedAt, IdleStartAt, LastKeepaliveAt, ActiveTime;
  int Unstable = 0;
  int T = 0;
  std::string PullURL;  // without credentials
};
// Its JSON form, as the live list hands it out.
std::string StreamInfoJSON(const StreamInfo& s);

struct PlayInput {
  std::string DeviceID, ChannelID, KeepAliveURL;  // KeepAliveURL: the stream server's control host:port
  int ActiveSeconds = 0;
};

struct UpdateStreamKeepaliveInput {
  std::string StreamName;
  int SubCount = 0;
  int64_t LastUpdatedAt = 0, IdleStartAt = 0;  // seconds since the epoch, 0 for none
  std::string ServerAddr, PubProtocol;
};

inline constexpr std::string_view kErrNoChannel = "ONVIF设备通道不存在";
inline constexpr std::string_view kErrNoStreamURL = "获取流地址异常";
inline constexpr std::string_view kReasonRestartStream = "流重启，因异常原因重新推流";
inline constexpr std::string_view kReasonSilent = "流断开，长时间未收到设备推流";
inline constexpr std::string_view kReasonIdle = "流断开，超过最大无人观看时间";

struct CoreOptions {
  std::chrono::milliseconds pollInterval{30000};
  size_t pollParallel = 128;           // cameras visited at once by one poll pass
  base::HttpClient* http = nullptr;    // none: the ONVIF library's shared client (3 s per request)
  std::string snapshotDir;             // empty: snapshots are not saved
  std::string cmsURL;                  // the application's own base address
  bool startPoll = true;
  // WS-Discovery on the host's interfaces: off unless the configuration turns it on.
  bool discovery = false;
  bool discoverySameSubnetOnly = false;
  // The relay keep-alive: the idle limit (shared with the configuration, read at each visit),
  // the wait before the first pass and between passes, and the stops/restarts run at once.
  std::shared_ptr<std::atomic<int64_t>> maxOfflineMs = std::make_shared<std::atomic<int64_t>>(60000);
  std::chrono::milliseconds keepAliveDelay{5000};
  std::chrono::milliseconds keepAliveInterval{2000};
  size_t keepAliveParallel = std::max(1u, std::thread::hardware_concurrency());
};

// Texts of the manager.
inline constexpr std::string_view kErrNoDevice = "ONVIF设备不存在或没有被发现";
inline constexpr std::string_view kErrBadAddr = "无效的IP地址";
inline constexpr std::string_view kErrOffline = "device is offline";
inline constexpr std::string_view kErrBadArgs = "ONVIF接收到错误的参数";
inline constexpr std::string_view kErrUnsupported = "设备不支持该操作";
inline constexpr std::string_view kErrNoCommand = "命令不存在";
inline constexpr std::string_view kReasonAdded = "设备被添加";
inline constexpr std::string_view kReasonRestart = "服务重启";
// A camera that refuses the credentials is not reported as merely offline.
inline constexpr std::string_view kReasonAuth = "用户名或密码错误";

class Core : public std::enable_shared_from_this<Core> {
 public:
  static std::shared_ptr<Core> NewCore(std::shared_ptr<OnvifCMSer> event, CoreOptions opt = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Stops the poll and the loop; pending work ends with it.
  void Close();

  std::expected<void, std::string> AddNewDevice(const DeviceInput& in);
  // Stops the device's relays (and waits for that: never call it from the manager's loop).
  void DeleteDevice(const std::string& deviceID);
  std::vector<DeviceView> Devices() const;
  // Probes every usable interface (when discovery is on) and keeps the hosts that answered.
  void RefreshDeviceList();
  boost::asio::awaitable<void> refreshDeviceList();
  std::vector<DeviceHost> Discovery() const;
  std::optional<DeviceView> Device(const std::string& deviceID) const;

  // Coroutines on the manager's loop; Sync runs one from another thread and waits.
  boost::asio::awaitable<std::expected<void, std::string>> RefreshCatalog(std::string deviceID);
  boost::asio::awaitable<std::expected<onvif::DeviceInformation, std::string>> GetDeviceInformation(std::string deviceID);
  boost::asio::awaitable<std::expected<onvif::Capabilities, std::string>> GetCapabilities(std::string deviceID);
  boost::asio::awaitable<std::expected<onvif::NetworkInterface, std::string>> GetNetworkInterfaces(std::string deviceID);
  boost::asio::awaitable<std::expected<onvif::StorageConfiguration, std::string>> GetStorageConfigurations(
      std::string deviceID);
  boost::asio::awaitable<std::expected<onvif::SystemDateTime, std::string>> GetSystemDateAndTime(std::string deviceID);
  // One visit of every device, at most pollParallel at once; ends when every visit ended.
  boost::asio::awaitable<void> PollOnce();

  boost::asio::awaitable<std::expected<void, std::string>> PTZControll(std::string deviceID, std::string token,
                                                                       std::string cmd, int speed);
  boost::asio::awaitable<std::expected<void, std::string>> PTZStopControll(std::string deviceID, std::string token);
  // The direction table gives the translation's pan and tilt; zoom stays 0.
  boost::asio::awaitable<std::expected<void, std::string>> PTZRelativeControl(std::string deviceID, std::string token,
                                                                              std::string cmd, int speed);
  boost::asio::awaitable<std::expected<std::vector<PresetQueryOutput>, std::string>> PresetQuery(std::string deviceID,
                                                                                                std::string token);
  boost::asio::awaitable<std::expected<std::string, std::string>> PresetControl(PresetControlInput in);
  boost::asio::awaitable<std::expected<void, std::string>> GotoPreset(std::string deviceID, std::string token,
                                                                      std::string presetToken);
  // Gives the preset token the camera answers with.
  boost::asio::awaitable<std::expected<std::string, std::string>> SetPreset(std::string deviceID, std::string token,
                                                                            std::string presetToken,
                                                                            std::string presetName);
  boost::asio::awaitable<std::expected<void, std::string>> RemovePreset(std::string deviceID, std::string token,
                                                                        std::string presetToken);
  boost::asio::awaitable<std::expected<onvif::GetPresetToursResponse, std::string>> GetPresetTours(
      std::string deviceID, std::string token);
  // The device's message; a failed reboot call itself gives an empty message and no error.
  boost::asio::awaitable<std::expected<std::string, std::string>> SystemReboot(std::string deviceID);
  boost::asio::awaitable<std::expected<void, std::string>> RefreshSnapshot(std::string deviceID, std::string token);

  // Live streams.
  boost::asio::awaitable<std::expected<onvif::MediaUri, std::string>> GetMediaUrl(std::string deviceID,
                                                                                 std::string token,
                                                                                 std::string transport);
  boost::asio::awaitable<std::expected<bool, std::string>> Play(PlayInput in);
  boost::asio::awaitable<std::expected<int, std::string>> StopPlay(std::string deviceID, std::string token);
  bool Living(const std::string& deviceID, const std::string& token) const;
  std::map<std::string, std::string> GetLiveingStreams() const;
  void UpdateStreamKeepalive(const UpdateStreamKeepaliveInput& in);
  // Starts the keep-alive loop on the manager's loop (runs until Close).
  void MustStreamKeepAlive();
  // One keep-alive pass; ends when its stops and restarts ended.
  boost::asio::awaitable<void> KeepAliveOnce();

  template <class T>
  T Sync(boost::asio::awaitable<T> a);

  boost::asio::any_io_executor executor() const;
  const CoreOptions& options() const { return opt_; }

 private:
  struct ChannelInfo {
    std::string ID, DeviceID;
    bool Status = false, PlayStatus = false;
    onvif::Profile Profile;
    std::string KeepaliveURL;
  };
  struct DeviceInfo {
    std::string DeviceID, IP, UserName, Password, Protocol;
    bool Status = false, AuthFailed = false;
    std::map<std::string, ChannelInfo> Channel;
    uint64_t generation = 0;  // a re-add makes a new record
  };
  struct Impl;

  Core(std::shared_ptr<OnvifCMSer> event, CoreOptions opt);
  boost::asio::awaitable<onvif::Result<onvif::Device>> getDev(std::string deviceID);
  // Connects and makes one typed call; either failure is given as its text. A plain function and
  // its arguments, not a closure: g++ 12 destroys a closure coroutine argument twice.
  template <class T, class... A, class... P>
  boost::asio::awaitable<std::expected<T, std::string>> onDevice(
      std::string deviceID, boost::asio::awaitable<onvif::Result<T>> (*call)(onvif::Device, A...), P... args);
  boost::asio::awaitable<void> catalogTask(std::string deviceID);
  boost::asio::awaitable<void> visit(std::string deviceID);
  boost::asio::awaitable<void> pollLoop();
  boost::asio::awaitable<void> keepAliveLoop();
  boost::asio::awaitable<void> keepAliveVisit(std::string name);
  boost::asio::awaitable<std::expected<std::string, std::string>> request(std::string url, std::string body);
  void emit(std::function<void(OnvifCMSer&)> ev);
  void spawn(boost::asio::awaitable<void> a, const char* name);
  DeviceView view(const DeviceInfo& d) const;

  std::shared_ptr<OnvifCMSer> event_;
  CoreOptions opt_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::map<std::string, DeviceInfo> devices_;
  std::map<std::string, int> ipTag_;
  uint64_t nextGeneration_ = 1;
  std::map<std::string, StreamInfo> streams_;
  std::map<std::string, std::string> ipInfo_;  // discovered host:port -> interface
  // Events wait here and go out one by one on the blocking pool.
  std::mutex evMu_;
  std::deque<std::function<void(OnvifCMSer&)>> events_;
  bool draining_ = false;
};

template <class T, class... A, class... P>
boost::asio::awaitable<std::expected<T, std::string>> Core::onDevice(
    std::string deviceID, boost::asio::awaitable<onvif::Result<T>> (*call)(onvif::Device, A...), P... args) {
  auto dev = co_await getDev(std::move(deviceID));
  if (!dev) co_return std::unexpected(dev.error().text);
  auto r = co_await call(*dev, std::move(args)...);
  if (!r) co_return std::unexpected(r.error().text);
  if constexpr (std::is_void_v<T>)
    co_return std::expected<void, std::string>{};
  else
    co_return std::move(*r);
}

// Runs fn for every item, at most `width` at once, and ends when every run ended.
boost::asio::awaitable<void> ForEachBounded(std::vector<std::string> items, size_t width,
                                            std::function<boost::asio::awaitable<void>(std::string)> fn,
                                            const char* name);

// "192.168.1.64" gives "192.168.1.64:80"; text that already has a port stays as it is.
std::string defaultAddr(const std::string& addr);

}  // namespace onvifsdk

#include "lib/onvifsdk/core/core_sync.h"
