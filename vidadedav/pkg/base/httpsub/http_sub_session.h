// The core shared by the HTTP-FLV (also WebSocket-FLV), HTTP-TS and HTTP-fMP4 player
// sessions: it owns the player's socket through the connection wrapper, writes the reply
// header (or the WebSocket upgrade) and then media bytes, one binary frame per write for a
// WebSocket player.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace base {

struct BasicHttpSubSessionOption {
  std::optional<boost::asio::ip::tcp::socket> Conn;  // the accepted socket (moved in)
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
  void SetLog(vorniklog::Logger log) { option_.Log = std::move(log); }
  vornikerrors::Error Dispose();

  // A WebSocket player gets the 101 upgrade reply instead of the given header.
  boost::asio::awaitable<void> WriteHttpResponseHeader(connection::Block header);
  // One call, one frame for a WebSocket player (header and payload in one gathered write).
  boost::asio::awaitable<void> Write(connection::Block b);

  std::string UniqueKey() const { return stat_.UniqueKey(); }
  std::string Url() const { return option_.UrlCtx.Url; }
  std::string AppName() const { return option_.UrlCtx.PathWithoutLastItem; }
  std::string RawQuery() const { return option_.UrlCtx.RawQuery; }
  std::string StreamName();
  StatSession GetStat() { return stat_.GetStatWithConn(conn_.get()); }
  void UpdateStat(uint32_t intervalSec) { stat_.UpdateStatWitchConn(*conn_, intervalSec); }
  std::pair<bool, bool> IsAlive() { return stat_.IsAliveWitchConn(conn_.get()); }

  const std::shared_ptr<connection::Connection>& Conn() const { return conn_; }
  const BasicHttpSubSessionOption& Option() const { return option_; }

 private:
  BasicHttpSubSessionOption option_;
  std::shared_ptr<connection::Connection> conn_;
  BasicSessionStat stat_;
};

}  // namespace base
