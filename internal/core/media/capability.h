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
