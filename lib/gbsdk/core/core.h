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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/gbsdk/pkg/gosip/server.h"

namespace gosip {
class AudioReader;
}
namespace finder {
class Engine;
}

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

struct CoreOptions {
  gosip::Options server;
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

  // Ends every stream, closes the device server.
  void Close();

 private:
  Core(std::shared_ptr<gosip::Config> cfg, CoreOptions o);
  struct Flight;
  void updateKeepalive(const UpdateStreamKeepaliveInput& in);
  asio::awaitable<std::pair<bool, Result>> startOnce(PlayInput in, bool removeOnFail, std::string key);
  asio::awaitable<void> keepAliveLoop();
  asio::awaitable<void> restartJob(std::string key, PlayInput in);
  asio::awaitable<void> stopJob(std::string key, bool silent, gosip::Stream s);
  void change(std::string_view reason, const gosip::Stream& s);
  Time Now() const { return clock_->WallNow(); }

  std::shared_ptr<gosip::Config> cfg_;
  CoreOptions opt_;
  std::shared_ptr<conc::Clock> clock_;
  std::shared_ptr<gosip::Server> sip_;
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
