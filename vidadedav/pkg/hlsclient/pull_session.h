// Pulls a live HLS stream: reads the playlist (a multivariant one picks its widest variant),
// follows the media playlist across segment rolls and restarts of the source, downloads each
// new TS or fMP4 segment over the stream server's HTTP client, demuxes it and hands the audio and video
// units to the caller at the pace of their time stamps (units of a restarted source continue
// the time line). Every request is bounded in time and size, redirects are followed a few
// times, only http and https addresses without control characters are fetched.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/httpsub/http_client.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/hlsclient/fmp4_demuxer.h"
#include "vidadedav/pkg/hlsclient/m3u8.h"
#include "vidadedav/pkg/hlsclient/unit_queue.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace hlsclient {

using vornikerrors::Error;

extern const Error ErrHttpStatus;        // "vaz.hls: http status not 2xx"
extern const Error ErrTooManyRedirects;  // "vaz.hls: too many redirects"
extern const Error ErrUnsafeUrl;         // "vaz.hls: url is not http(s) or has control characters"
extern const Error ErrBadPlaylist;       // "vaz.hls: bad playlist"
extern const Error ErrNotSupported;      // "vaz.hls: playlist kind not supported"
extern const Error ErrStalled;           // "vaz.hls: no new segment within the stall time"
extern const Error ErrDisposed;          // "vaz.hls: pull disposed"

inline constexpr int kMaxRedirects = 5;
inline constexpr size_t kMaxSegmentBytes = 64u << 20;
inline constexpr size_t kMaxInitBytes = 1u << 20;  // an fMP4 initialisation section
// A live playlist is joined this many segments before its end.
inline constexpr int kLiveEdgeSegments = 2;

struct PullSessionOption {
  int PullTimeoutMs = 10000;   // accepted; the HLS pull does not use it
  int ReadTimeoutMs = 30000;   // each playlist or segment request
  int StallTimeoutMs = 30000;  // a playlist without a new segment for this long ends the pull
};

class PullSession final : public std::enable_shared_from_this<PullSession> {
 public:
  using OnAvPacket = std::function<void(const base::AvPacket&)>;

  explicit PullSession(const std::function<void(PullSessionOption&)>& mod = {});
  ~PullSession();

  PullSession& WithLog(vorniklog::Logger log);
  // Reads the first playlists and starts the client on the caller's executor (a strand: the
  // packets reach onPkt there); returns the start's error.
  boost::asio::awaitable<Error> Pull(std::string url, OnAvPacket onPkt);
  // After a successful Pull: the end of the client.
  boost::asio::awaitable<Error> Wait();
  // Stops the client: the request in flight is cancelled and nothing more is delivered. From
  // any thread; once.
  Error Dispose();

  std::string Url() const { return urlCtx_.Url; }
  std::string AppName() const { return urlCtx_.PathWithoutLastItem; }
  std::string StreamName() const { return urlCtx_.LastItemOfPath; }
  std::string RawQuery() const { return urlCtx_.RawQuery; }
  std::string UniqueKey() const { return stat_.UniqueKey(); }
  // Read bytes: the payload of every demuxed unit (also the dropped ones).
  base::StatSession GetStat() { return stat_.GetStat(); }
  void UpdateStat(uint32_t intervalSec) { stat_.UpdateStat(intervalSec); }
  std::pair<bool, bool> IsAlive() { return stat_.IsAlive(); }
  // Units dropped because the queue toward the caller was full.
  uint64_t DroppedUnits() const { return dropped_.load(); }

 private:
  struct Body {
    std::string url;  // after redirects
    std::vector<uint8_t> bytes;
  };
  boost::asio::awaitable<std::expected<Body, Error>> fetch(std::string url, size_t maxBytes);
  boost::asio::awaitable<base::HttpResponse> request(std::string url, size_t maxBytes);
  boost::asio::awaitable<std::expected<Playlist, Error>> loadPlaylist(std::string url, std::string* finalUrl);
  static boost::asio::awaitable<void> run(std::shared_ptr<PullSession> self, Playlist pl, std::string mediaUrl);
  static boost::asio::awaitable<void> feed(std::shared_ptr<PullSession> self);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);
  // The fMP4 initialisation section of the playlist, fetched when its address changes.
  boost::asio::awaitable<Error> loadInit(std::string uri);
  void demux(std::span<const uint8_t> segment, bool discontinuity);
  void demuxTs(std::span<const uint8_t> segment, bool& rebase, int64_t now);
  void demuxFmp4(std::span<const uint8_t> segment, bool& rebase, int64_t now);
  // One unit onto the queue, its times moved onto the pull's one time line.
  void push(base::AvPacketPt pt, int64_t dtsMs, int64_t ptsMs, base::SharedBytes payload, bool& rebase, int64_t now);
  void finish(Error err);
  void wake();

  PullSessionOption option_;
  base::BasicSessionStat stat_;
  base::UrlContext urlCtx_;
  vorniklog::Logger log_;
  OnAvPacket onPkt_;

  std::mutex mu_;  // guards ex_ and inflight_ against Dispose from other threads
  std::optional<boost::asio::any_io_executor> ex_;
  std::shared_ptr<base::HttpRequestHandle> inflight_;
  std::atomic<bool> disposed_{false};
  std::atomic<uint64_t> dropped_{0};

  // On the executor of Pull only:
  std::unique_ptr<boost::asio::steady_timer> waitTimer_, feedTimer_, endTimer_;
  UnitQueue queue_;
  bool started_ = false, ended_ = false;
  Error endErr_;
  bool haveLast_ = false;
  int64_t lastDts_ = 0, offset_ = 0;
  bool dropLogged_ = false;
  std::string initUri_;  // of init_; empty for TS segments
  Fmp4Init init_;
};

}  // namespace hlsclient
