// Relay push: one stream republished to any number of RTMP addresses named at run time.
// The manager (one per stream, owned by its stream group) keeps the latest metadata and the
// first sequence headers, queues every message and copies it to each push target on a task
// of its own; each target keeps one RTMP push connected, reconnecting every second while
// down, and restarts at a video key frame after every (re)connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/stat_group.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace relaypush {

using vornikerrors::Error;
using RtmpMsgRef = std::shared_ptr<const base::RtmpMsg>;

// Entries of the manager's queue and of each push's queue; what comes while full is dropped.
inline constexpr int kQueueSize = 1024;
// Reconnect interval (start-up deadline and write timeout of each attempt) when none is given.
inline constexpr int kDefaultReconIntervalMs = 10000;

// The package logger: the default logger with the prefix "relaypush".
vorniklog::Logger& Log();

class IPushSessionManage {
 public:
  virtual ~IPushSessionManage() = default;
  // Once: ends the fan-out task, which disposes and removes every push. Always no error.
  virtual Error Dispose() = 0;
  virtual RtmpMsgRef GetAacSeqHeader() = 0;
  virtual std::string GetAppName() = 0;
  virtual bool GetFresh() = 0;
  virtual vorniklog::Logger GetLog() = 0;
  virtual RtmpMsgRef GetMetaDataMsg() = 0;
  // "" when there is no push under the id.
  virtual std::string GetPushUrl(const std::string& sessionId) = 0;
  // One record per push; the storage is reused by the next call.
  virtual std::vector<base::StatPush> GetStats() = 0;
  virtual std::string GetStreamName() = 0;
  virtual RtmpMsgRef GetVideoSeqHeader() = 0;
  // Removes and disposes the push when it exists; returns the number of pushes left.
  virtual int MovePushUrl(const std::string& sessionId) = 0;
  virtual void Start() = 0;
  virtual void UpdateStat(uint32_t intervalSec) = 0;
  virtual IPushSessionManage& WithAppName(std::string appName) = 0;
  virtual IPushSessionManage& WithFresh(bool fresh) = 0;
  // Adds a push for an "rtmp" URL, or changes the URL and interval of a known id.
  virtual IPushSessionManage& WithPushUrl(const std::string& sessionId, const std::string& url, int intervalMs) = 0;
  virtual IPushSessionManage& WithStreamName(std::string streamName) = 0;
  // Never waits: caches sequence headers and metadata, queues the message (drops when full).
  virtual void Write(const base::RtmpMsg& msg) = 0;
  // Messages the manager dropped because its queue was full.
  virtual uint64_t DroppedCount() = 0;
};

class IPushSession {
 public:
  virtual ~IPushSession() = default;
  virtual Error Dispose() = 0;
  virtual std::string GetPushUrl() = 0;
  virtual int GetReconInterval() = 0;
  // Empty while disconnected.
  virtual base::StatPush GetStat() = 0;
  virtual std::pair<bool, bool> IsAlive() = 0;
  virtual void Start() = 0;
  virtual void UpdateStat(uint32_t intervalSec) = 0;
  virtual IPushSession& WithPushUrl(const std::string& url) = 0;
  virtual IPushSession& WithReconInterval(int ms) = 0;
  // Never waits; dropped silently when the queue is full.
  virtual void Write(const base::RtmpMsg& msg) = 0;
  virtual uint64_t DroppedCount() = 0;
};

// Tasks of the manager and its pushes run on ex.
std::shared_ptr<IPushSessionManage> NewPushSessionManage(boost::asio::any_io_executor ex);
// The push reads the manager's fresh flag and cached messages while the manager lives.
std::shared_ptr<IPushSession> NewRtmpPushSession(boost::asio::any_io_executor ex, std::weak_ptr<IPushSessionManage> manage);

}  // namespace relaypush
