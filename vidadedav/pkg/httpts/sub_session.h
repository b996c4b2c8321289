// One HTTP-TS player (or WebSocket-TS: each write one binary frame): the reply header, then
// an endless MPEG transport stream: the stream group's shared TS blocks (written by the group's
// player writer to Conn()), or, fed message by message (Write), the TS of a remuxer of the
// player's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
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
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace httpts {

using vornikerrors::Error;

extern const Error ErrInvalidName;  // "vaz.httpts: invalid app or stream name"

// The package logger: the default logger with the prefix "httpts".
vorniklog::Logger& Log();
// The reply header, made once.
const std::string& HttptsResponseHeader();

class SubSession final : public base::HttpSubSessionBase, private remux::IRtmp2MpegtsRemuxerObserver {
 public:
  // Use NewSubSession, which refuses unsafe names.
  SubSession(base::HttpSubConn conn, bool isWebSocket, std::string websocketKey, base::UrlContext urlCtx);
  ~SubSession();
  SubSession(const SubSession&) = delete;
  SubSession& operator=(const SubSession&) = delete;

  boost::asio::awaitable<Error> RunLoop();
  boost::asio::awaitable<void> WriteHttpResponseHeader();
  // Remuxes the message with the player's own remuxer (made on the first call) and writes
  // whatever TS bytes it produced (one write per PES run). Write failures are not reported; a
  // full queue of 1024 entries drops the write.
  boost::asio::awaitable<void> Write(base::RtmpMsg msg);
  // Sends the cached audio as a last packet run, then closes. Repeatable; always no error.
  Error Dispose();

  vorniklog::Logger& Logger() { return log_; }
  void SetLogAppAndStream(const std::string& appName, const std::string& streamName);

  bool IsFresh = true;
  bool ShouldWaitVideoKeyFrame = true;
  uint64_t TsStartRun = 0;  // the shared TS run the player started with

 private:
  void OnPatPmt(std::vector<uint8_t> b) override;
  void OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) override;
  std::vector<connection::Block> takePending();

  // The remuxer is fed by the group's task; Dispose may come from the HTTP handler's.
  std::mutex mu_;
  std::unique_ptr<remux::Rtmp2MpegtsRemuxer> rtmp2MpegtsRemuxer_;  // only for Write
  std::vector<connection::Block> pending_;  // what the remuxer produced during one call
  bool closeDeferred_ = false;              // Dispose left the close to its last write
  vorniklog::Logger log_;
};

std::expected<std::shared_ptr<SubSession>, Error> NewSubSession(base::HttpSubConn conn, bool isWebSocket,
                                                                std::string websocketKey, base::UrlContext urlCtx);

}  // namespace httpts
