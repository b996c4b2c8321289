// The bridge for pushed streams: a push device sends its stream to the stream server on its
// own under "<device id>_<channel key>"; the stream server's periodic reports tell which
// streams exist. A stream's first report brings its channel online, 20 s of silence take it
// offline again; the device is online while at least one of its streams is pushed. A device
// stored online when the process starts goes offline (with its channels) unless one of its
// streams is reported within the same 20 s: what pushed before the stop left no stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/media/capability.h"
#include "internal/core/media/records.h"
#include "lib/pkg/conc/context.h"

namespace pushcms {

using media::DeviceStatus;
using media::StatusCh;

inline const std::string kErrNotPushed = "设备未推流";
inline const std::string kReasonOnline = "推流上线";
inline const std::string kReasonOffline = "停流下线";

// A stream silent for longer than this is gone (exactly this long still counts as alive).
inline constexpr std::chrono::seconds kStreamTimeout{20};

struct Stream {
  std::chrono::steady_clock::time_point LastUpdatedAt;
  std::string DeviceID;   // the stream name before its first underscore
  std::string ChannelID;  // the rest
};

struct Options {
  std::chrono::milliseconds firstPass{5000};  // from NewCore to the first keep-alive pass
  std::chrono::milliseconds every{2000};      // from the end of one pass to the next
  std::shared_ptr<conc::Clock> clock;         // null: the system clock
};

class Core : public media::Liver,
             public media::Adder,
             public media::Delter,
             public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<StatusCh> status, boost::asio::any_io_executor ex, Options opt);
  ~Core() override;

  // A device handed over as stored online is sent offline by the first pass more than
  // kStreamTimeout after this call, unless a stream of it was reported by then.
  media::asio::awaitable<media::Result> AddNewDevice(const media::Devicer& device) override;
  // Forgets the device and its streams: later reports of its streams are ignored.
  media::asio::awaitable<media::Result> DeleteDevice(std::string device) override;

  std::map<std::string, std::string> GetLiveingStreams() override { return {}; }
  bool Living(const std::string& device, const std::string& channel) override;
  // Nothing is started: the stream is either pushed or not.
  media::asio::awaitable<std::pair<bool, media::Result>> Play(media::PlayInput in, bool removeOnFail) override;
  // The device stops its push itself.
  media::asio::awaitable<std::pair<int64_t, media::Result>> StopPlay(std::string device, std::string channel) override;
  void UpdateStreamKeepalive(media::UpdateStreamKeepaliveInput in) override;

  // Starts the keep-alive loop on the executor (once; NewCore calls it).
  void MustStreamKeepAlive();
  // One keep-alive pass: removes the streams silent for longer than kStreamTimeout and sends
  // offline the devices stored online that no stream confirmed in that time.
  void KeepAliveOnce();
  // Ends the keep-alive loop after its current wait; idempotent.
  void Close();

  // Statuses the full status queue could not take (each one logged).
  uint64_t DroppedStatuses() const { return dropped_.load(); }
  size_t StreamCount() const;

 private:
  static media::asio::awaitable<void> keepAliveLoop(std::weak_ptr<Core> weak, boost::asio::any_io_executor ex,
                                                    Options opt, std::shared_ptr<std::atomic<bool>> stopped);
  // Under mu_, so the queue sees the changes in the order they happened; what finds no room
  // goes to dropped, logged once the lock is released.
  bool sendLocked(const std::string& device, const std::string& channel, bool online,
                  std::vector<DeviceStatus>& dropped);
  void logDropped(const std::vector<DeviceStatus>& dropped) const;

  std::shared_ptr<StatusCh> status_;
  boost::asio::any_io_executor ex_;
  Options opt_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> loopStarted_{false};
  std::atomic<uint64_t> dropped_{0};

  // Short bookkeeping only; the status sends under it never wait.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Stream> streams_;  // by the reported stream name
  std::unordered_map<std::string, int> pushed_;      // device id -> its streams in streams_
  std::unordered_set<std::string> devices_;          // ids handed over by AddNewDevice
  // Devices stored online when handed over, not yet confirmed by a stream: since when.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> unconfirmed_;
};

// Builds the bridge and starts its keep-alive on ex.
std::shared_ptr<Core> NewCore(std::shared_ptr<StatusCh> status, boost::asio::any_io_executor ex, Options opt = {});

}  // namespace pushcms
