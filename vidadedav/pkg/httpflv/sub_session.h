// One HTTP-FLV player (or WebSocket-FLV: each write one binary frame): the reply header,
// the FLV file header, then whole FLV tags, on a connection the HTTP handler took over.
// The stream group writes; the handler runs RunLoop and disposes the session when it ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "vidadedav/pkg/base/httpsub/http_sub_common.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/httpflv/flv.h"
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace httpflv {

extern const Error ErrInvalidName;  // "vaz.httpflv: invalid app or stream name"

// The reply header, made once.
const std::string& HttpflvResponseHeader();

class SubSession final : public base::HttpSubSessionBase {
 public:
  // Use NewSubSession, which refuses unsafe names.
  SubSession(base::HttpSubConn conn, bool isWebSocket, std::string websocketKey, base::UrlContext urlCtx);
  SubSession(const SubSession&) = delete;
  SubSession& operator=(const SubSession&) = delete;

  // Ends when the player closes or sends anything; a WebSocket player may send pings and
  // data frames, and ends with its close frame.
  boost::asio::awaitable<Error> RunLoop();
  // The reply header, or the WebSocket upgrade reply.
  boost::asio::awaitable<void> WriteHttpResponseHeader();
  // The 13-byte FLV header with the audio and video flags.
  boost::asio::awaitable<void> WriteFlvHeader();
  // Write failures are not reported: they close the connection, which ends RunLoop. A full
  // write queue (1024 entries) drops the write.
  boost::asio::awaitable<void> WriteTag(Tag tag);
  boost::asio::awaitable<void> Write(connection::Block b);
  boost::asio::awaitable<void> Write(base::SharedBytes b) { return Write(connection::Block::Of(std::move(b))); }

  void SetVideoFlag(bool b) { isHaveVideo_ = b; }
  void SetAudioFlag(bool b) { isHaveAudio_ = b; }
  // Closes the connection; repeatable (a later call logs again and does nothing more).
  Error Dispose();

  vorniklog::Logger& Logger() { return log_; }
  void SetLogAppAndStream(const std::string& appName, const std::string& streamName);

  bool IsFresh = true;
  bool ShouldWaitVideoKeyFrame = true;
  bool UseEnhanced = false;

 private:
  bool isHaveAudio_ = false;
  bool isHaveVideo_ = false;
  vorniklog::Logger log_;
};

// Refuses (and closes the connection of) a request whose app or stream name could reach
// a path: "..", separators in the stream name, control characters, an empty stream name.
std::expected<std::shared_ptr<SubSession>, Error> NewSubSession(base::HttpSubConn conn, bool isWebSocket,
                                                                std::string websocketKey, base::UrlContext urlCtx);

}  // namespace httpflv
