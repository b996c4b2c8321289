// The GB28181 library as the application uses it: the facade builds the device server with its
// stores and offers the media operations. A stream is started once per stream key however
// many callers ask at once; the stream server's reports and the keep-alive loop restart
// streams whose input keeps failing and stop streams nobody watches or that went silent.
// Every operation runs on the device server's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/pkg/conc/chan.h"
#include "lib/pkg/logger/slog.h"

namespace gosip {
class AudioReader;
}
namespace finder {
class Engine;
}
namespace cascade {
class Cascade;
class CascadeServer;
struct ShareChannel;
struct Options;
}  // namespace cascade

namespace core {

namespace asio = boost::asio;
using gosip::Error;
using gosip::Result;
using gosip::Time;

inline const std::string ErrDeviceIsOffline = "device is offline";
inline constexpr std::string_view kReasonRestart = "流重启，因异常原因重新推流";
inline constexpr std::string_view kReasonSilent = "流断开，长时间未收到设备推流";
inline constexpr std::string_view kReasonIdle = "流断开，超过最大无人观看时间";

struct PlayInput {
  std::string DeviceID, ChannelID, VAZStreamID;
  std::string RTPIP;  // where the device sends media (the stream server), possibly with a port
  int64_t T = 0;      // 0 live, 1 playback, 2 download
  Time StartAt{}, EndAt{};
  std::string MediaTransport;  // "UDP", "TCP" or "TCPA"
  std::string KeepAliveURL;    // the stream server's control address host:port
  bool Explain = false;
  int64_t ActiveSeconds = 0;
  std::string PULLURL;
};

struct UpdateStreamKeepaliveInput {
  std::string StreamName;
  int64_t SubCount = 0;
  int64_t LastUpdatedAt = 0;  // Unix seconds of the publisher's last data
  std::string ServerAddr, PubProtocol;
  int64_t IdleStartAt = 0;  // Unix seconds since nobody watches; 0 or less while watched
};

struct StreamChange {
  std::string Reason;
  Time LastUpdatedAt{};
  std::string DeviceID, ChannelID;
  int64_t T = 0;
};

struct PTZVector {
  double PanX = 0, TiltY = 0, ZoomX = 0;
};
struct PresetQueryOutput {
  std::string Token, Name;
  PTZVector PTZPosition;  // a GB28181 device reports none
};
// Cmd: "SET", "GOTO" or "DELETE"; Name is not sent.
struct PresetControlInput {
  std::string DeviceID, ChannelID, Cmd, Name;
  int Preset = 0;
};
struct AlarmReport {
  int64_t MotionDetection = 0, FieldDetection = 0;
};

// (the stream server's LAN IP and HTTP port joined by a colon, its LAN IP, error)
using VazApiFunc = std::function<std::tuple<std::string, std::string, std::optional<Error>>()>;
using TraceChan = conc::Chan<std::string>;

struct CoreOptions {
  gosip::Options server;
  // Every SIP message text is offered to it without waiting: a full channel drops the text.
  std::shared_ptr<TraceChan> traceCh;
  VazApiFunc getVazApi;  // handed to the cascade side
  std::shared_ptr<const cascade::Options> cascade;  // its periods and bounds; none: the defaults
  std::optional<slog::Logger> logger;  // for the start-up warning; none: the default logger
  std::function<void(const StreamChange&)> onStreamChange;
  // the longest time a stream may go unwatched or unreported (at least 30 s), read each pass
  std::shared_ptr<std::atomic<int64_t>> maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(60000);
  std::chrono::milliseconds keepAliveFirst{5000};
  std::chrono::milliseconds keepAliveEvery{2000};
  size_t keepAliveParallel = 0;  // 0: one per processor
  std::filesystem::path recordsDir;  // record downloads; default: temporary/gbrecords beside the program
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  static std::shared_ptr<Core> NewCore(asio::any_io_executor ex, std::shared_ptr<gosip::Config> cfg, CoreOptions o);
  ~Core();

  gosip::Server& DebugServer() { return *sip_; }
  std::shared_ptr<gosip::Server> Server() const { return sip_; }
  asio::any_io_executor Executor() const { return sip_->Executor(); }
  // The SIP port was bound over UDP and TCP at construction.
  bool Listening() const { return listening_; }
  // Registered, its address known and its registration flag set.
  bool Online(const std::string& device) const;

  // (started, result): started is false only when the stream already ran.
  asio::awaitable<std::pair<bool, Result>> Play(PlayInput in, bool removeOnFail);
  asio::awaitable<Result> RecordPlay(PlayInput in);
  asio::awaitable<std::pair<int64_t, Result>> StopPlay(std::string device, std::string channel);
  asio::awaitable<Result> RecordPlaySpeed(std::string device, std::string channel, std::string name, float scale);
  asio::awaitable<Result> RecordPlaySeek(std::string device, std::string name, int64_t seconds);
  asio::awaitable<Result> RecordPlayPause(std::string device, std::string name);
  asio::awaitable<Result> RecordPlayResume(std::string device, std::string name);
  asio::awaitable<Result> RecordPlayStop(std::string device, std::string name);
  bool Living(const std::string& device, const std::string& channel);
  std::optional<gosip::Stream> GetStream(const std::string& device, const std::string& channel);
  std::vector<gosip::Stream> GetAllStreams();
  std::map<std::string, std::string> GetLiveingStreams() { return sip_->GetLiveingStreams(); }

  // The stream server's report on one stream (any thread; applied on the strand).
  void UpdateStreamKeepalive(UpdateStreamKeepaliveInput in);
  // Starts the keep-alive loop (until Close).
  void MustStreamKeepAlive();
  // One pass; ends when its stops and restarts ended.
  asio::awaitable<void> KeepAliveOnce();

  // Voice broadcast and talk (talk.cc): the device opens the session on SipBroadcast; Talk
  // copies the reader's audio into it and ends it with SipBroadcastBye.
  asio::awaitable<std::pair<std::string, Result>> SipBroadcast(std::string device, std::string channel);
  asio::awaitable<void> SipBroadcastBye(std::string device, std::string channel);
  asio::awaitable<Result> Talk(std::string device, std::string channel, std::shared_ptr<gosip::AudioReader> reader);
  // ---- record download and month summary (download.cc) ----
  using LiveInput = PlayInput;
  // (total seconds, done seconds, a text left empty, the error text)
  using DownloadProgress = std::function<void(int64_t, int64_t, const std::string&, const std::string&)>;
  asio::awaitable<std::expected<std::shared_ptr<gosip::MediaConn>, Error>> RecordDownload(LiveInput in, int64_t speed);
  asio::awaitable<Result> RecordDownloadStop(std::string device, std::string name);
  // Downloads the span at 4x into the download folder; succeeds only when the media reached
  // the end of the span and every byte was written. Cancelling ends it without an error.
  asio::awaitable<Result> GBPlaybackDownload(conc::Context ctx, LiveInput in, DownloadProgress progress);
  // Per month text "YYYYMM": one character per day, "1" where the device holds a record.
  asio::awaitable<std::expected<std::map<std::string, std::string>, Error>> QueryRecordByMonth(
      std::string device, std::string channel, std::vector<std::string> months);
  std::shared_ptr<finder::Engine> Records;  // the download folder (files kept 12 h)

  // ---- device operations (facade_ops.cc) ----
  // "online" operations fail with ErrDeviceIsOffline without contacting an offline device.
  std::optional<gosip::IPC> GetDevice(const std::string& device);
  asio::awaitable<Result> DeleteDevice(std::string device);
  // No channels and false for a device that is not online.
  asio::awaitable<std::pair<std::vector<gosip::Channel>, bool>> FindChannels(std::string device);
  // The channel exists and its status is "ON" or "ONLINE".
  bool GetChannelStatus(const std::string& device, const std::string& channel);
  Result SetDeviceNotifyAddr(const std::string& device, const std::string& addr);
  asio::awaitable<Result> RefreshCatalog(std::string device);
  asio::awaitable<Result> GetDeviceStatus(std::string device);
  asio::awaitable<Result> TeleBootControll(std::string device);
  asio::awaitable<Result> SubscribeCatalog(std::string device, bool on);
  asio::awaitable<Result> SubscriteAlarm(std::string device, std::string channel, bool on);
  asio::awaitable<Result> SubscribePosition(std::string device, bool on);
  // command: "LEFT", "ZOOM_IN", ... or "STOP"; speed in percent.
  asio::awaitable<Result> PTZControll(std::string device, std::string channel, std::string command, int speed);
  asio::awaitable<Result> PTZStopControll(std::string device, std::string channel);
  asio::awaitable<Result> PTZPrecisCtrl(std::string device, std::string channel, int pan, int tilt, int zoom);
  asio::awaitable<Result> QueryPTZPostion(std::string device, std::string channel);
  // The text is always empty.
  asio::awaitable<std::expected<std::string, Error>> PresetControl(PresetControlInput in);
  asio::awaitable<std::expected<std::vector<PresetQueryOutput>, Error>> PresetQuery(std::string device,
                                                                                   std::string channel);
  // Cruise tracks ("ADD", "DELETE", "SPEED", "TIME", "START", "STOP") and scans ("START",
  // "LEFT", "RIGHT", "SPEED", "STOP").
  asio::awaitable<Result> VerbControll(std::string device, std::string channel, std::string command, int a, int b,
                                       int c);
  asio::awaitable<Result> ScanControll(std::string device, std::string channel, std::string command, int group,
                                       int value);
  asio::awaitable<Result> HomePositionControll(std::string device, std::string channel, int32_t enable,
                                               int32_t resetTime, int32_t presetIndex);
  asio::awaitable<std::expected<std::optional<gosip::HomePosition>, Error>> HomePositionQuery(std::string device,
                                                                                              std::string channel);
  asio::awaitable<Result> CruiseListQuery(std::string device, std::string channel);
  asio::awaitable<Result> CruiseQuery(std::string device, std::string channel, int number);
  asio::awaitable<Result> ConfigQuery(std::string device, std::string channel, std::string type);
  // The device's stored configuration sections after the answer wait.
  asio::awaitable<std::expected<nlohmann::ordered_json, Error>> ConfigDownloadQuery(std::string device,
                                                                                    std::string channel,
                                                                                    std::string type);
  asio::awaitable<std::expected<nlohmann::ordered_json, Error>> GetDeviceCfgBasicParam(std::string device);
  asio::awaitable<Result> SetDeviceCfgBasicParam(std::string device, std::string name, int64_t expiration,
                                                 int64_t interval, int64_t count);
  asio::awaitable<Result> ConfigSvacEncode(std::string device, std::string channel, bool roiFlag,
                                           std::vector<gosip::ROIInfo> regions, gosip::SVCEncodeParam svc);
  asio::awaitable<Result> ConfigSvacDecode(std::string device, std::string channel, gosip::SVCDecodeParam svc,
                                           gosip::SurveillanceParam sp);
  asio::awaitable<Result> SnapShotConfigControl(std::string device, std::string channel, int64_t num,
                                                int64_t interval, std::string url, std::string session);
  asio::awaitable<Result> AlarmReportControl(std::string device, std::string channel, AlarmReport report);
  asio::awaitable<Result> SdCardQuery(std::string device, std::string channel);
  asio::awaitable<Result> SdCardReset(std::string device, std::string channel, int card);
  asio::awaitable<std::expected<std::vector<gosip::Record>, Error>> RecordInfo(std::string device,
                                                                              std::string channel, Time start,
                                                                              Time end);
  // Asks the device for a key frame now.
  asio::awaitable<Result> ForeIFrame(std::string device, std::string channel);
  // The live stream's key frame from the stream server's snapshot cache (Unix seconds).
  asio::awaitable<std::expected<std::string, Error>> GetIFrame(std::string device, std::string channel,
                                                              int64_t timestamp);

  // A copy of the shared configuration record.
  gosip::Config GetConfig() const { return *cfg_; }
  gosip::Config GetSipInfo() const { return *cfg_; }
  // Listens again on the configured port; re-reads the settings.
  std::expected<uint16_t, std::string> Reload();
  void ReloadConfig();

  // ---- superior platforms (cascade_ops.cc): the cascade server's operations ----
  std::expected<std::shared_ptr<cascade::Cascade>, Error> NewCascade(std::shared_ptr<cascade::Cascade> c);
  std::vector<std::shared_ptr<cascade::Cascade>> GetCascades();
  std::pair<std::shared_ptr<cascade::Cascade>, bool> GetCascade(const std::string& id);
  void DelCascade(const std::string& id);
  Result AddChannelWithCascade(const std::string& id, const cascade::ShareChannel& ch);
  Result DelChannelWithCascade(const std::string& id, const std::string& channel);
  Result EditCustomIDWithCascade(const std::string& id, const std::string& channel, const std::string& customID);
  Result SetChannelWithCascade(const std::string& id, std::vector<std::shared_ptr<cascade::ShareChannel>> list, bool all);
  Result PushChannelsWithCascade(const std::string& id);
  std::shared_ptr<cascade::CascadeServer> CascadeServer() const { return csip_; }

  // Ends every stream, closes the device server and the cascade server.
  void Close();

 private:
  Core(std::shared_ptr<gosip::Config> cfg, CoreOptions o);
  struct Flight;
  void updateKeepalive(const UpdateStreamKeepaliveInput& in);
  asio::awaitable<std::pair<bool, Result>> startOnce(PlayInput in, bool removeOnFail, std::string key);
  asio::awaitable<void> keepAliveLoop();
  // The bodies of SipBroadcast and Talk, run on the server's loop.
  asio::awaitable<std::pair<std::string, Result>> sipBroadcastHere(std::string device, std::string channel);
  asio::awaitable<Result> talkHere(std::string device, std::string channel, std::shared_ptr<gosip::AudioReader> reader);
  asio::awaitable<void> restartJob(std::string key, PlayInput in);
  asio::awaitable<void> stopJob(std::string key, bool silent, gosip::Stream s);
  void change(std::string_view reason, const gosip::Stream& s);
  Time Now() const { return clock_->WallNow(); }

  std::shared_ptr<gosip::Config> cfg_;
  CoreOptions opt_;
  slog::Logger log_;
  std::shared_ptr<conc::Clock> clock_;
  std::shared_ptr<gosip::Server> sip_;
  std::shared_ptr<cascade::CascadeServer> csip_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // strand only
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> loopStarted_{false};
  bool listening_ = false;
};

// The download folder's store.
std::shared_ptr<finder::Engine> OpenRecords(const std::filesystem::path& dir);

// "192.168.1.10:5000" gives "192.168.1.10"; text without a colon stays as it is.
std::string GetHost(const std::string& s);

}  // namespace core
