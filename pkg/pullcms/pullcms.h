// The pull bridge: devices that are nothing but a stream address the stream server fetches
// (relay pull). It probes each source over RTSP, reports device and channel status to the
// device core, starts and stops relay pulls on the stream server, and stops streams nobody
// watched for the configured time. Everything runs as coroutines on the executor it is given;
// pull addresses leave the bridge only without their user information.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/media/capability.h"
#include "internal/core/media/records.h"
#include "lib/pkg/conc/map.h"

namespace base {
class HttpClient;
}

namespace pullcms {

namespace asio = boost::asio;
using media::Time;

// ---- RTSP probes of a source ----

// (online, error): false without an error when the source answered with another status.
asio::awaitable<std::expected<bool, std::string>> GetOptionsStatus(std::string pullURL);
// (reachable with the address's credentials, error).
asio::awaitable<std::expected<bool, std::string>> GetDescribeStatus(std::string pullURL);
// RFC 2617 digest answer without qop.
std::string calculateResponse(const std::string& username, const std::string& realm, const std::string& password,
                              const std::string& nonce, const std::string& method, const std::string& uri);
// 32 lowercase hexadecimal digits.
std::string computeMD5(std::string_view text);

// Where a probe connects and the address its request carries: the default port 554 added
// when the address has none (DESCRIBE also writes it into the address). The user
// information of the address, decoded, for the digest answer.
struct ProbeTarget {
  std::string host, port, uri, user, password;
};
std::expected<ProbeTarget, std::string> OptionsTarget(std::string_view pullURL);
std::expected<ProbeTarget, std::string> DescribeTarget(std::string_view pullURL);

// Limits of one probe: the connection (resolution included) and each answer line.
struct ProbeLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds line{2000};
};
void SetProbeLimitsForTest(ProbeLimits l);
ProbeLimits ProbeLimitsNow();

// Whether the source answers its protocol's first exchange, by the address's scheme: RTSP
// OPTIONS (as GetOptionsStatus), the RTMP handshake, an HTTP GET's status (HTTP-FLV, HLS), the
// SRT induction handshake; rtsps, rtmps and https first complete a verified TLS handshake.
// (online, error) as GetOptionsStatus.
asio::awaitable<std::expected<bool, std::string>> GetSourceStatus(std::string pullURL);
// rtsp:// addresses: their credentials are checked by the DESCRIBE probe.
bool SpeaksRTSP(std::string_view pullURL);

// The address as it may be logged or shown: user information replaced by "***".
std::string Redact(std::string_view url);

// ---- notifier ----

struct StreamNotify {
  std::string Reason;
  Time LastUpdatedAt;
  std::string DeviceID, ChannelID;
  int T = 0;
};

// Where status and stream events leave the bridge. Both complete once the event is handed
// over or dropped; neither waits without bound.
class CMSer {
 public:
  virtual ~CMSer() = default;
  virtual asio::awaitable<void> OnStatusNotify(media::DeviceStatus status) = 0;
  virtual asio::awaitable<void> OnStreamNotify(StreamNotify event) = 0;
};

// Puts events on the device core's queues. A full queue is retried for up to sendWait; after
// that the item is dropped, counted and logged at warning level.
class PullNotify : public CMSer {
 public:
  PullNotify(std::shared_ptr<media::StatusCh> status, std::shared_ptr<media::LogsCh> logs,
             std::chrono::milliseconds sendWait = std::chrono::milliseconds(1000))
      : statusCh_(std::move(status)), logsCh_(std::move(logs)), sendWait_(sendWait) {}
  asio::awaitable<void> OnStatusNotify(media::DeviceStatus status) override;
  // Only kind 0 passes, as a "LIVE:OFF" device log with the reason as remark.
  asio::awaitable<void> OnStreamNotify(StreamNotify event) override;
  uint64_t DroppedStatus() const { return droppedStatus_.load(); }
  uint64_t DroppedLogs() const { return droppedLogs_.load(); }

 private:
  std::shared_ptr<media::StatusCh> statusCh_;
  std::shared_ptr<media::LogsCh> logsCh_;
  std::chrono::milliseconds sendWait_;
  std::atomic<uint64_t> droppedStatus_{0}, droppedLogs_{0};
};

// ---- records ----

class AsyncLock;

struct Device {
  std::string PullURL;
  // Guards the three flags; never held across a probe.
  std::mutex mu;
  bool Status = false, StreamStatus = false, Authenticated = false;
  // Held by Play and StopPlay for their whole run (across the stream server's reply).
  std::shared_ptr<AsyncLock> opLock;
  Device(std::string url, asio::any_io_executor ex);
};

struct Stream {
  std::string DeviceID, ChannelID, StreamName, KeepAliveURL, VAZStreamName, PullURL;
  Time ActiveTime{}, LastUpdatedAt{}, CreatedAt{};
  // The two fields the stream server's reports change.
  mutable std::mutex mu;
  Time IdleStartAt{}, LastKeepaliveAt{};
  // Its JSON form; "pull_url" without user information.
  std::string JSON() const;
};

// ---- the bridge ----

struct Options {
  asio::any_io_executor executor;
  std::shared_ptr<std::atomic<int64_t>> maxKeepaliveMs;  // no-viewer limit M, read on every pass
  std::shared_ptr<media::StatusCh> statusCh;
  std::shared_ptr<media::LogsCh> logsCh;
  std::string cmsURL;  // "http://<LanIP>:<Port>" of the application
  // When set, replaces the PullNotify on the two queues.
  std::shared_ptr<CMSer> event;
  // The two periodic tasks: first pass, then the pause after each pass.
  bool startTasks = true;
  std::chrono::milliseconds statusFirst{3000}, statusEvery{30000};
  std::chrono::milliseconds keepAliveFirst{3000}, keepAliveEvery{2000};
  size_t probeParallel = 64;     // devices probed at once by one status pass
  size_t keepAliveParallel = 16;  // stop requests at once by one keep-alive pass
  base::HttpClient* http = nullptr;  // none: the bridge's own client (5 s per exchange)
  std::function<Time()> now;         // none: the system clock
};

// The device core's error for a stream it does not know.
inline const std::string kErrLiverNotFound = "Liver不存在";

class Core : public media::Liver,
             public media::Adder,
             public media::Delter,
             public std::enable_shared_from_this<Core> {
 public:
  struct Loops;
  static std::shared_ptr<Core> NewCore(Options opt);
  ~Core() override;
  // Stops the periodic tasks (a pass under way ends on its own).
  void Close();

  asio::awaitable<media::Result> AddNewDevice(const media::Devicer& device) override;
  // Forgets the device (no more probes) and stops its relays on the stream server.
  asio::awaitable<media::Result> DeleteDevice(std::string device) override;
  asio::awaitable<std::pair<bool, media::Result>> Play(media::PlayInput in, bool removeOnFail) override;
  asio::awaitable<std::pair<int64_t, media::Result>> StopPlay(std::string device, std::string channel) override;
  bool Living(const std::string& device, const std::string& channel) override;
  std::map<std::string, std::string> GetLiveingStreams() override;
  void UpdateStreamKeepalive(media::UpdateStreamKeepaliveInput in) override;

  asio::awaitable<bool> CheckDeviceStatus(std::string id, std::shared_ptr<Device> d);
  asio::awaitable<bool> CheckChannelStatus(std::string id, std::shared_ptr<Device> d);
  // Start the two periodic tasks (NewCore does, unless told not to): the status poll and the
  // keep-alive, each first after its first delay, then its pause after the end of each pass.
  void CheckStatus();
  void MustStreamKeepAlive();
  // One status pass over every device, probeParallel at once; ends when every probe ended.
  asio::awaitable<void> CheckStatusOnce();
  // One keep-alive pass over every stream.
  asio::awaitable<void> KeepAliveOnce();

  std::shared_ptr<CMSer> Event() const { return event_; }
  size_t DeviceCount() const { return static_cast<size_t>(devices_.Len()); }

 private:
  explicit Core(Options opt);
  Time now() const { return opt_.now ? opt_.now() : std::chrono::system_clock::now(); }
  asio::awaitable<void> visitDevice(std::string id);
  asio::awaitable<void> keepAliveVisit(std::string key);
  asio::awaitable<std::expected<std::string, std::string>> request(std::string url, std::string body);
  asio::awaitable<void> notifyStatus(media::DeviceStatus s);
  asio::awaitable<void> streamEvent(const Stream& s, std::string_view reason);

  Options opt_;
  std::shared_ptr<CMSer> event_;
  conc::Map<std::string, std::shared_ptr<Stream>> streams_;
  conc::Map<std::string, std::shared_ptr<Device>> devices_;
  std::shared_ptr<Loops> loops_;
};

std::shared_ptr<Core> NewCore(Options opt);

// Runs fn on every item, at most `width` at once; ends when every run ended. Safe on an
// executor of several threads.
asio::awaitable<void> ForEachBounded(std::vector<std::string> items, size_t width,
                                     std::function<asio::awaitable<void>(std::string)> fn, const char* name);

}  // namespace pullcms
