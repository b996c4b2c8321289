// Answers HLS playlist and segment requests from the HLS file layers and, with a session hash
// key, tracks each viewer as a session that the manager attaches to the stream's group.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vidadedav/pkg/base/map.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/hls/sub_session.h"
#include "vidadedav/utils/mock/clock.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

namespace hls {

class IHlsServerHandlerObserver {
 public:
  virtual ~IHlsServerHandlerObserver() = default;
  virtual void OnDelHlsSubSession(std::shared_ptr<SubSession> session) = 0;
  // An error refuses the viewer (404).
  virtual vornikerrors::Error OnNewHlsSubSession(std::shared_ptr<SubSession> session) = 0;
};

// Checks a segment request that no live session vouches for: the stream name and the raw
// query of the request (which carries the playlist's token). An error refuses it (403).
using SegmentAuthFunc = std::function<vornikerrors::Error(const std::string& streamName, const std::string& rawQuery)>;

class ServerHandler {
 public:
  struct Option {
    std::string outPath;
    std::string urlPattern;
    std::string subSessionHashKey;   // empty: no session tracking
    int64_t subSessionTimeoutMs = 0;  // 0 or less: no session tracking
    IHlsServerHandlerObserver* observer = nullptr;
    mock::Clock* clock = nullptr;  // session times; the standard clock when unset
  };
  explicit ServerHandler(Option opt);
  ~ServerHandler();
  ServerHandler(const ServerHandler&) = delete;
  ServerHandler& operator=(const ServerHandler&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  void ServeHTTPWithUrlCtx(http::ResponseWriter& w, http::Request& r, base::UrlContext& urlCtx);

  // With a check set, segment requests are checked too and playlists hand their query on to
  // the segment URIs.
  void WithSegmentAuth(SegmentAuthFunc f) { segmentAuth_ = std::move(f); }

  // One pass of the expiry sweep (the sweep task runs it every half time-out).
  void ClearExpireSession();
  int SessionCount() const { return sessionMap_.Len(); }
  // Whether viewers are tracked: a playlist request without a session id then makes one.
  bool TracksSessions() const { return tracking(); }
  std::shared_ptr<SubSession> FindSession(const std::string& sessionId) const;
  // Stops the sweep task; the destructor does it too.
  void Dispose();

 private:
  bool tracking() const { return !subSessionHashKey_.empty() && subSessionTimeout_.count() > 0; }
  vornikerrors::Error keepSessionAlive(const std::string& sessionId);
  std::pair<std::shared_ptr<SubSession>, vornikerrors::Error> createSubSession(http::Request& r,
                                                                             base::UrlContext& urlCtx);
  // The sweep: a timer of the process's timer loop that runs each pass on the blocking pool.
  struct Sweep;
  static void armSweep(const std::shared_ptr<Sweep>& sw);

  std::string outPath_;
  IHlsServerHandlerObserver* observer_;
  std::string urlPattern_;
  base::Map<std::string, std::shared_ptr<SubSession>> sessionMap_;
  std::chrono::milliseconds subSessionTimeout_;
  std::string subSessionHashKey_;
  mock::Clock* clock_;
  SegmentAuthFunc segmentAuth_;

  std::shared_ptr<Sweep> sweep_;
};

std::unique_ptr<ServerHandler> NewServerHandler(std::string outPath, std::string urlPattern,
                                                std::string subSessionHashKey, int64_t subSessionTimeoutMs,
                                                IHlsServerHandlerObserver* observer);

// Playlist text with the suffix appended as a query to every segment and map URI (and
// nothing else), joined with "?" or "&" as the URI needs.
std::string AddQueryToPlaylistUris(std::string_view playlist, std::string_view query);

// Go's url.Values.Encode: keys sorted, values in order, query-escaped.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& kv);

}  // namespace hls
