// The application's GB28181 bridge: builds the library facade with callbacks that turn the
// device server's events into the device core's status, device, channel and log records and
// into alarms for the alarm intake, and reports each live stream the keep-alive stops or
// restarts as a device log. Events leave in order through one bounded queue drained on the
// blocking pool, so the device server's loop never waits for a reader; an event that finds
// its queue full for longer than sendWait is dropped and counted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/cascade/gb28181.h"
#include "internal/core/media/capability.h"
#include "internal/core/media/records.h"
#include "lib/gbsdk/core/core.h"
#include "lib/plugin/core/alarm/alarm.h"
#include "pkg/gbcms/events.h"

namespace ffworker {
class Engine;
}

namespace gbcms {

struct ClientOptions {
  std::shared_ptr<gosip::Config> cfg;
  gosip::RegisterFunc onRegister;  // the device core's: per-device password and subscriptions
  std::shared_ptr<media::StatusCh> statusCh;
  std::shared_ptr<media::DeviceCh> deviceCh;
  std::shared_ptr<media::ChannelCh> channelCh;
  std::shared_ptr<alarmcore::AlarmCh> alarmCh;
  std::shared_ptr<media::LogsCh> logsCh;
  std::shared_ptr<core::TraceChan> sipLogCh;  // every SIP message's text, offered without waiting
  std::string cmsURL;  // "http://<LanIP>:<Port>" of the application, handed to receivers
  std::shared_ptr<std::atomic<int64_t>> maxKeepaliveMs;
  MakerPrefixes makerPrefixes = kDefaultMakerPrefixes;
  std::chrono::milliseconds sendWait{5000};  // an event's longest wait for room in its queue
  core::VazApiFunc getVazApi;
  core::CoreOptions core;  // the rest (snapshot files, clock, keep-alive timing)
};

// The bridge: the facade's operations through `core`, offered to the device core as the
// GB28181 capabilities (no device adding, discovery or ONVIF control), and its own below.
class Clinet : public media::Controler,
               public media::PlaybackSteerer,
               public media::Subscriber,
               public media::DeviceControler,
               public cascade::GB28181Cascade,
               public std::enable_shared_from_this<Clinet> {
 public:
  static constexpr size_t kFfmpegSlots = 10;
  // Events not yet handed to their queue: a storm of registrations (10,000 devices, each its
  // status, details and catalog) waits here for the device core instead of being lost.
  static constexpr size_t kPendingMax = 1 << 16;

  Clinet();
  ~Clinet() override;

  std::shared_ptr<core::Core> core;
  std::unique_ptr<ffworker::Engine> ffmpeg;

  // ---- the device core's capabilities, forwarded to the facade (controler.cc) ----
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
  media::asio::awaitable<media::Result> GBPlaybackDownload(conc::Context ctx, media::LiveInput in,
                                                           media::DownloadProgress progress) override;
  media::asio::awaitable<media::Expected<std::vector<gosip::Record>>> RecordInfo(std::string device,
                                                                                 std::string channel, gosip::Time start,
                                                                                 gosip::Time end) override;
  media::asio::awaitable<media::Result> RecordPlay(media::PlayInput in) override;
  media::asio::awaitable<media::Result> RecordPlaySpeed(std::string device, std::string channel, std::string name,
                                                        float scale) override;
  media::asio::awaitable<media::Result> RecordPlayStop(std::string device, std::string name) override;
  media::asio::awaitable<media::Result> RecordPlayPause(std::string device, std::string name) override;
  media::asio::awaitable<media::Result> RecordPlayResume(std::string device, std::string name) override;
  media::asio::awaitable<media::Result> RecordPlaySeek(std::string device, std::string name, int64_t seconds) override;
  media::asio::awaitable<std::pair<std::string, media::Result>> SipBroadcast(std::string device,
                                                                            std::string channel) override;
  media::asio::awaitable<media::Result> Talk(std::string device, std::string channel,
                                             std::shared_ptr<gosip::AudioReader> reader) override;
  std::vector<gosip::Stream> GetAllStreams() override;
  media::asio::awaitable<media::Result> SubscribeCatalog(std::string device, bool on) override;
  media::asio::awaitable<media::Result> SubscribePosition(std::string device, bool on) override;
  media::asio::awaitable<media::Result> SubscriteAlarm(std::string device, std::string channel, bool on) override;
  media::asio::awaitable<media::Result> RefreshCatalog(std::string device) override;

  // ---- the application's cascade records, forwarded to the facade (controler.cc) ----
  cascade::Result AddChannelWithCascade(const std::string& platform, cascade::ShareChannel channel) override;
  void DelCascade(const std::string& platform) override;
  cascade::Result DelChannelWithCascade(const std::string& platform, const std::string& channel) override;
  cascade::Result EditCustomIDWithCascade(const std::string& platform, const std::string& channel,
                                          const std::string& customID) override;
  std::vector<std::shared_ptr<cascade::Cascade>> GetCascades() override;
  std::expected<std::shared_ptr<cascade::Cascade>, cascade::Error> NewCascade(std::shared_ptr<cascade::Cascade> c) override;
  cascade::Result PushChannelsWithCascade(const std::string& platform) override;
  cascade::Result SetChannelWithCascade(const std::string& platform,
                                        std::vector<std::shared_ptr<cascade::ShareChannel>> list, bool all) override;

  // ---- the bridge's own ----
  // The days of each month that hold the device's recordings, as the device answers a record
  // query over the month (one query per month, one after another: the device server gathers
  // one answer per device at a time). Answers are kept kMonthCacheFor; at most kMonthsAsked
  // months are asked per call. A month that does not parse, or that the device could not be
  // asked about (offline, no answer), is left out. Blocks: call it from a blocking task.
  static constexpr size_t kMonthsAsked = 12;
  static constexpr auto kMonthCacheFor = std::chrono::seconds(30);
  static constexpr size_t kMonthCacheMax = 4096;
  std::map<std::string, std::string> QueryRecordByMonth(const std::string& device, const std::string& channel,
                                                        const std::vector<std::string>& months) override;
  // The live stream's key frame at the time (Unix seconds) from the stream server, as JPEG.
  // Blocks while ffmpeg runs: call it from the blocking pool, never from the facade's loop.
  std::expected<std::string, std::string> GetIFrame(const conc::Context& ctx, const std::string& device,
                                                    const std::string& channel, int64_t timestamp);
  // The device's records of one local day "YYYYMMDD".
  boost::asio::awaitable<std::expected<std::vector<gosip::Record>, gosip::Error>> QueryRecordByDay(
      std::string device, std::string channel, std::string day);
  // The download folder's PS file `name` as MP4 file `out` of the same folder (plain names
  // only). Blocks while ffmpeg runs: call it from the blocking pool.
  std::expected<void, std::string> PSToMP4(const conc::Context& ctx, const std::string& name,
                                           const std::string& out);

  // Queues one event: send hands it to its queue, giving up when ctx ends; false means dropped.
  // Events of one kind (what) keep their order; each kind drains on its own, so a full queue of
  // one kind (catalogs the store applies slowly) does not hold back another (status). A dropped
  // event is counted by kind and logged with its id when it has one (an alarm's, a device's).
  void Emit(const char* what, std::function<bool(const conc::Context&)> send, std::string id = {});
  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t Dropped(std::string_view what) const;
  void SetSendWait(std::chrono::milliseconds d) { sendWait_ = d; }
  // Called with the device id of a dropped status, details or catalog event, so that the
  // device server asks the device again when it is next heard from.
  void SetRequery(std::function<void(const std::string&)> fn) { requery_ = std::move(fn); }

 private:
  struct Event {
    const char* what;
    std::function<bool(const conc::Context&)> send;
    std::string id;
  };
  struct Kind {
    std::deque<Event> events;
    bool draining = false;
  };
  void drop(const char* what, const std::string& id);
  void drain(Kind* kind);

  mutable std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;  // nodes stay put: drains hold a pointer
  size_t pending_ = 0;                              // of all kinds, against kPendingMax
  std::chrono::milliseconds sendWait_{5000};
  std::function<void(const std::string&)> requery_;  // set before the first event
  std::atomic<uint64_t> dropped_{0};
  std::map<std::string, uint64_t, std::less<>> droppedByKind_;  // under mu_
  struct MonthAnswer {
    std::string days;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex monthsMu_;
  std::map<std::string, MonthAnswer> months_;  // "device/channel/YYYYMM"
};

// Builds the facade on the executor and starts the stream keep-alive; the function closes it.
std::pair<std::shared_ptr<Clinet>, std::function<void()>> NewClient(boost::asio::any_io_executor ex, ClientOptions o);

}  // namespace gbcms
