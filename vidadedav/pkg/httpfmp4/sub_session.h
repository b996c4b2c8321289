// One HTTP-fMP4 player (or over a WebSocket: each write one binary frame): the reply header,
// then one endless fragmented MP4 file (init segment, then fragments). In a stream group the
// bytes come from the stream's SharedRemux, shared with the players that joined alongside;
// Write remuxes messages with a remuxer of the session's own, made at its first message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vidadedav/pkg/base/httpsub/http_sub_common.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/httpfmp4/shared_remux.h"
#include "vidadedav/pkg/remux/rtmp2fmp4_remuxer.h"
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace httpfmp4 {

using vornikerrors::Error;

extern const Error ErrInvalidName;  // "vaz.httpfmp4: invalid app or stream name"

// The package logger: the default logger with the prefix "httpfmp4".
vorniklog::Logger& Log();
// The reply header, made once.
const std::string& Httpfmp4ResponseHeader();

class SubSession final : public base::HttpSubSessionBase, private remux::IRtmp2Fmp4muxerObserver {
 public:
  // Use NewSubSession, which refuses unsafe names.
  SubSession(base::HttpSubConn conn, bool isWebSocket, std::string websocketKey, base::UrlContext urlCtx);
  SubSession(const SubSession&) = delete;
  SubSession& operator=(const SubSession&) = delete;

  boost::asio::awaitable<Error> RunLoop();
  boost::asio::awaitable<void> WriteHttpResponseHeader();
  // Remuxes the message and writes the init segment or fragments it produced, in order.
  // Write failures are not reported; a full queue of 1024 entries drops the write.
  boost::asio::awaitable<void> Write(base::RtmpMsg msg);
  // Runs once: closes the connection (a fragment being built is dropped). Always no error.
  Error Dispose();

  vorniklog::Logger& Logger() { return log_; }
  // Adds the names to this session's own log prefix only.
  void SetLogAppAndStream(const std::string& appName, const std::string& streamName);

  // From the session's own URL context ("m4s/live/cam1.mp4": app "live", stream "cam1").
  std::string AppName() override { return app_; }
  std::string StreamName() override { return stream_; }

  bool IsFresh = true;
  bool ShouldWaitVideoKeyFrame = true;
  // The fan-out's: which shared remuxer this player takes its bytes from.
  SharedRemux::Player Fmp4;

 private:
  void OnInitFmp4(std::vector<uint8_t> init) override;
  void OnFmp4Packets(std::vector<uint8_t> b, int64_t partDuration, bool last) override;
  void OnFmp4Fragment(fmp4::Fragment f, int64_t partDuration, bool last) override;

  std::string app_, stream_;  // from the URL, as NewSubSession checked them
  vorniklog::Logger log_;
  std::mutex mu_;  // the remuxer and its output, fed by Write
  std::unique_ptr<remux::Rtmp2Fmp4Remuxer> rtmp2Fmp4Remuxer_;  // from the first Write
  // Each entry one gathered write: the init segment, or a fragment's head and its samples'
  // bytes (shared with the stream's messages, not copied).
  std::vector<std::vector<connection::Block>> pending_;
  std::atomic<bool> disposeOnce_{false};
};

std::expected<std::shared_ptr<SubSession>, Error> NewSubSession(base::HttpSubConn conn, bool isWebSocket,
                                                                std::string websocketKey, base::UrlContext urlCtx);

}  // namespace httpfmp4
