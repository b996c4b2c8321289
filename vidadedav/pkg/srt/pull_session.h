// Pulls a stream from a remote SRT server as a caller: the stream id comes from the address's
// query, the transport stream read is demuxed into AvPackets for the caller.
#pragma once

#include <srt/srt.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/mpegts/ts_demuxer.h"
#include "vidadedav/pkg/srt/input_queue.h"
#include "vidadedav/pkg/srt/server.h"
#include "vidadedav/pkg/srt/srt_loop.h"

namespace srt {

struct PullSessionOption {
  int PullTimeoutMs = 10000;  // resolving and connecting; 0: the transport's own limit
  int ReadTimeoutMs = 30000;  // without received data, renewed on every read
  // Received bytes waiting for the caller's executor; beyond this whole reads are dropped.
  size_t MaxQueuedBytes = 8u << 20;
};

// The stream id of a pull address: the raw query after "streamid=", else the whole query.
std::string StreamIdOfQuery(const std::string& rawQuery);

struct ResolveResult;

class PullSession final : public std::enable_shared_from_this<PullSession> {
 public:
  using OnAvPacket = std::function<void(const base::AvPacket&)>;
  using OnResult = std::function<void(Error)>;
  explicit PullSession(const std::function<void(PullSessionOption&)>& mod = {});
  ~PullSession();

  PullSession& WithLog(vorniklog::Logger log);
  // Starts connecting and returns at once (a bad address fails here). On post: onStart with
  // the connect result; after a successful start every packet, then onEnd once with the
  // read loop's error.
  Error Pull(const std::string& url, OnAvPacket onPkt, Post post, OnResult onStart, OnResult onEnd);
  // Closes the connection; later calls answer the first result.
  Error Dispose();

  std::string Url() const { return urlCtx_.Url; }
  std::string AppName() const { return urlCtx_.PathWithoutLastItem; }
  std::string StreamName() const { return urlCtx_.LastItemOfPath; }
  std::string RawQuery() const { return urlCtx_.RawQuery; }
  std::string UniqueKey() const { return stat_.UniqueKey(); }
  base::StatSession GetStat() { return stat_.GetStat(); }
  void UpdateStat(uint32_t intervalSec) { stat_.UpdateStat(intervalSec); }
  std::pair<bool, bool> IsAlive() { return stat_.IsAlive(); }
  // Bytes dropped because the caller's executor fell too far behind.
  uint64_t DroppedBytes() const { return input_.DroppedBytes(); }
  size_t QueuedBytes() const { return input_.QueuedBytes(); }

 private:
  // Creates the socket and starts connecting to the address; an error when that fails at once.
  Error dial(const sockaddr* addr, int len, int family);
  // On post_: dials the resolved address, or reports why there is none.
  void onResolved(std::shared_ptr<ResolveResult> r);
  void onEvents(int events);
  void finish(Error err);

  PullSessionOption option_;
  base::BasicSessionStat stat_;
  base::UrlContext urlCtx_;
  vorniklog::Logger log_;
  std::shared_ptr<Loop> loop_ = SharedLoop();
  SRTSOCKET sock_ = SRT_INVALID_SOCK;  // set under mu_
  OnAvPacket onPkt_;
  Post post_;
  OnResult onStart_, onEnd_;
  mpegts::Demuxer demuxer_;  // on post_
  InputQueue input_;
  std::string sid_;
  std::mutex mu_;
  bool resolving_ = false;  // under mu_: a host name is being looked up
  bool connected_ = false;  // under mu_
  bool finished_ = false;   // under mu_
  bool disposed_ = false;   // under mu_
  std::chrono::steady_clock::time_point connectBy_{}, readBy_{};
};

}  // namespace srt
