// The core shared by the HTTP-FLV (also WebSocket-FLV), HTTP-TS and HTTP-fMP4 player
// sessions: it owns the player's socket through the connection wrapper, writes the reply
// header (or the WebSocket upgrade) and then media bytes, one binary frame per write for a
// WebSocket player.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/connection/stream.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace base {

// A player's transport: an accepted socket, or a stream that another server hands over
// (TLS, one HTTP/2 stream), which may have sent the reply head itself.
struct HttpSubConn {
  HttpSubConn(boost::asio::ip::tcp::socket s) : Stream(connection::NewTcpStream(std::move(s))) {}
  HttpSubConn(std::unique_ptr<connection::Stream> s, bool headSent) : Stream(std::move(s)), HeadSent(headSent) {}
  std::unique_ptr<connection::Stream> Stream;
  bool HeadSent = false;
};

struct BasicHttpSubSessionOption {
  std::optional<boost::asio::ip::tcp::socket> Conn;  // the accepted socket (moved in), or
  std::unique_ptr<connection::Stream> Stream;        // the stream handed over
  bool HeadSent = false;                             // the reply head went out already
  connection::ModOption ConnModOption;
  base::SessionType SessionType = 0;  // SessionTypeFlvSub, SessionTypeTsSub or SessionTypeFmp4Sub
  UrlContext UrlCtx;
  bool IsWebSocket = false;
  std::string WebSocketKey;
  vorniklog::Logger Log;
};

class BasicHttpSubSession {
 public:
  explicit BasicHttpSubSession(BasicHttpSubSessionOption opt);

  // One read of up to 128 bytes: the error tells that the player has gone. A WebSocket
  // player is read frame by frame until it closes (pings answered, data ignored).
  boost::asio::awaitable<vornikerrors::Error> RunLoop();
  // The same with a callback (what the HTTP handler waits with): done runs once, on the
  // connection's executor. While the player watches it holds no coroutine, only a pending wait.
  void WatchHangup(std::function<void(vornikerrors::Error)> done);
  void SetLog(vorniklog::Logger log) {
    log_ = std::move(log);
    logRef_ = nullptr;
  }
  // Logs through the owner's logger (which must outlive this core) instead of a copy of its own.
  void UseLog(vorniklog::Logger* log) {
    logRef_ = log;
    // The copy goes (moved out, not replaced by a default logger, which would make a core).
    [[maybe_unused]] vorniklog::Logger drop = std::move(log_);
  }
  vornikerrors::Error Dispose();

  // A WebSocket player gets the 101 upgrade reply instead of the given header; nothing is
  // written where the head went out already.
  boost::asio::awaitable<void> WriteHttpResponseHeader(connection::Block header);
  // One call, one frame for a WebSocket player (header and payload in one gathered write).
  boost::asio::awaitable<void> Write(connection::Block b);
  // The blocks as one unit (one frame for a WebSocket player), in one gathered write.
  boost::asio::awaitable<void> Writev(std::vector<connection::Block> bs);

  std::string UniqueKey() const { return stat_.UniqueKey(); }
  std::string Url() const { return url_.Url; }
  std::string AppName() const { return url_.PathWithoutLastItem; }
  std::string RawQuery() const { return url_.RawQuery; }
  std::string StreamName();
  StatSession GetStat() { return stat_.GetStatWithConn(conn_.get()); }
  void UpdateStat(uint32_t intervalSec) { stat_.UpdateStatWitchConn(*conn_, intervalSec); }
  std::pair<bool, bool> IsAlive() { return stat_.IsAliveWitchConn(conn_.get()); }

  const std::shared_ptr<connection::Connection>& Conn() const { return conn_; }
  bool IsWebSocket() const { return isWebSocket_; }

 private:
  // The parts of the request's URL a player answers with (the option's full context is not
  // kept: a player holds it for its whole life).
  struct PlayerUrl {
    std::string Url;
    std::string PathWithoutLastItem;
    std::string LastItemOfPath;
    std::string RawQuery;
  };
  PlayerUrl url_;
  std::string webSocketKey_;  // until the upgrade reply is written
  base::SessionType sessionType_ = 0;
  bool isWebSocket_ = false;
  bool headSent_ = false;
  vorniklog::Logger log_;
  vorniklog::Logger* logRef_ = nullptr;
  std::shared_ptr<connection::Connection> conn_;
  BasicSessionStat stat_;
};

}  // namespace base
