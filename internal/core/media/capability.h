// What the device core can ask of a protocol's bridge: one Controler value per protocol, and
// the narrower capabilities the core obtains by asking that value for them (Capability<T>).
// A bridge that lacks one answers with kErrUnsupported.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/gbsdk/core/core.h"

namespace media {

namespace asio = boost::asio;
using Result = gosip::Result;
template <class T>
using Expected = std::expected<T, gosip::Error>;

// The device-access records passed to the bridges.
using PlayInput = core::PlayInput;
using LiveInput = core::Core::LiveInput;
using UpdateStreamKeepaliveInput = core::UpdateStreamKeepaliveInput;
using PresetControlInput = core::PresetControlInput;
using PresetQueryOutput = core::PresetQueryOutput;
using DownloadProgress = core::Core::DownloadProgress;

inline const std::string kErrUnsupported = "该协议不支持的功能";
inline const std::string kErrUnknownProtocol = "不支持的协议";

// A device handed to a bridge's AddNewDevice; each bridge recognises its own input by its
// record type (dynamic_cast), never by the tag, and refuses any other record.
class Devicer {
 public:
  virtual ~Devicer() = default;
  virtual std::string GetType() const = 0;
};

// Event of PullInput and of the ONVIF device input.
inline constexpr std::string_view kEventAdd = "Add";
inline constexpr std::string_view kEventEdit = "Edit";
inline constexpr std::string_view kEventServerRestart = "ServerRestart";

struct PullInput : Devicer {
  std::string DeviceId;  // "device_id"
  std::string PullURL;   // "pull_url": the address the stream server pulls
  std::string Event;     // "event": kEventAdd, kEventEdit or kEventServerRestart
  PullInput() = default;
  PullInput(std::string id, std::string url, std::string event)
      : DeviceId(std::move(id)), PullURL(std::move(url)), Event(std::move(event)) {}
  std::string GetType() const override { return "PULL"; }
};

struct PushInput : Devicer {
  std::string DeviceID;  // "device_id"
  // At start-up: the device is stored online, which no stream may confirm any more.
  bool StoredOnline = false;
  PushInput() = default;
  explicit PushInput(std::string id, bool storedOnline = false) : DeviceID(std::move(id)), StoredOnline(storedOnline) {}
  std::string GetType() const override { return "rtmp"; }
};

// The ONVIF manager's device input as the core hands it over.
struct OnvifDeviceInput : Devicer {
  std::string DeviceID, DeviceIP, Username, Password, Protocol, Event;
  std::string GetType() const override { return "onvif"; }
};

// One host found by network discovery (JSON keys "Host", "InterfaceName", "Exist", "Num").
struct DeviceHost {
  std::string Host, InterfaceName;
  bool Exist = false;
  int Num = 0;
};

class Liver {
 public:
  virtual ~Liver() = default;
  // stream key -> the stream's JSON text
  virtual std::map<std::string, std::string> GetLiveingStreams() = 0;
  virtual bool Living(const std::string& device, const std::string& channel) = 0;
  // (started, result): started is false when the stream already ran
  virtual asio::awaitable<std::pair<bool, Result>> Play(PlayInput in, bool removeOnFail) = 0;
  // (kind of the stopped stream, result)
  virtual asio::awaitable<std::pair<int64_t, Result>> StopPlay(std::string device, std::string channel) = 0;
  virtual void UpdateStreamKeepalive(UpdateStreamKeepaliveInput in) = 0;
};

class Adder {
 public:
  virtual ~Adder() = default;
  // Takes the device as the bridge's own input type; any other record is refused.
  virtual asio::awaitable<Result> AddNewDevice(const Devicer& device) = 0;
};

class Delter {
 public:
  virtual ~Delter() = default;
  virtual asio::awaitable<Result> DeleteDevice(std::string device) = 0;
};

class PTZer {
 public:
  virtual ~PTZer() = default;
  virtual asio::awaitable<Result> PTZControll(std::string device, std::string channel, std::string command,
                                              int speed) = 0;
  virtual asio::awaitable<Result> PTZStopControll(std::string device, std::string channel) = 0;
};

class Preseter {
 public:
  virtual ~Preseter() = default;
  virtual asio::awaitable<Expected<std::string>> PresetControl(PresetControlInput in) = 0;
  virtual asio::awaitable<Expected<std::vector<PresetQueryOutput>>> PresetQuery(std::string device,
                                                                                std::string channel) = 0;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Runs until the download ends; progress gets (total s, done s, message id, error text).
  virtual asio::awaitable<Result> GBPlaybackDownload(conc::Context ctx, LiveInput in, DownloadProgress progress) = 0;
  // month "YYYYMM" -> one character per day
  virtual std::map<std::string, std::string> QueryRecordByMonth(const std::string& device, const std::string& channel,
                                                                const std::vector<std::string>& months) = 0;
  virtual asio::awaitable<Expected<std::vector<gosip::Record>>> RecordInfo(std::string device, std::string channel,
                                                                           gosip::Time start, gosip::Time end) = 0;
  virtual asio::awaitable<Result> RecordPlay(PlayInput in) = 0;
  virtual asio::awaitable<Result> RecordPlaySpeed(std::string device, std::string channel, std::string name,
                                                  float scale) = 0;
  virtual asio::awaitable<Result> RecordPlayStop(std::string device, std::string name) = 0;
};

// Pause, resume and seek of a running record playback (by its stream name).
class PlaybackSteerer {
 public:
  virtual ~PlaybackSteerer() = default;
  virtual asio::awaitable<Result> RecordPlayPause(std::string device, std::string name) = 0;
  virtual asio::awaitable<Result> RecordPlayResume(std::string device, std::string name) = 0;
  // seconds from the start of the played span
  virtual asio::awaitable<Result> RecordPlaySeek(std::string device, std::string name, int64_t seconds) = 0;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual asio::awaitable<Result> SubscribeCatalog(std::string device, bool on) = 0;
  virtual asio::awaitable<Result> SubscribePosition(std::string device, bool on) = 0;
  virtual asio::awaitable<Result> SubscriteAlarm(std::string device, std::string channel, bool on) = 0;
};

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // (session id, result)
  virtual asio::awaitable<std::pair<std::string, Result>> SipBroadcast(std::string device, std::string channel) = 0;
  virtual asio::awaitable<Result> Talk(std::string device, std::string channel,
                                       std::shared_ptr<gosip::AudioReader> reader) = 0;
};

class DeviceControler {
 public:
  virtual ~DeviceControler() = default;
  virtual asio::awaitable<Result> RefreshCatalog(std::string device) = 0;
};

class Discover {
 public:
  virtual ~Discover() = default;
  virtual Expected<std::vector<DeviceHost>> Discovery() = 0;
  virtual void RefreshDeviceList() = 0;
};

// The ONVIF replies the core hands through unchanged, as their JSON text.
class OnvifControler : public virtual Adder, public virtual Discover {
 public:
  virtual asio::awaitable<Expected<std::string>> GetCapabilities(std::string device) = 0;
  virtual asio::awaitable<Expected<std::string>> GetDeviceInformation(std::string device) = 0;
  virtual asio::awaitable<Expected<std::string>> GetNetworkInterfaces(std::string device) = 0;
  // (snapshot path, result)
  virtual asio::awaitable<Expected<std::string>> RefreshSnapshot(std::string device, std::string channel) = 0;
};

// The protocol's whole set: the narrower capabilities above but Subscriber and
// DeviceControler, and the list of its streams.
class Controler : public virtual Liver,
                  public virtual Delter,
                  public virtual PTZer,
                  public virtual Preseter,
                  public virtual Recorder,
                  public virtual Broadcaster {
 public:
  virtual std::vector<gosip::Stream> GetAllStreams() = 0;
};

// The capability T of a protocol's value, or kErrUnsupported.
template <class T, class V>
Expected<T*> Capability(V* value) {
  if (auto* t = dynamic_cast<T*>(value)) return t;
  return std::unexpected(kErrUnsupported);
}

}  // namespace media
