// Reads one WebSocket frame from a connection and returns its payload, unmasked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "vidadedav/pkg/base/httpsub/websocket.h"
#include "vidadedav/utils/connection/connection.h"

namespace base {

struct WsPayload {
  std::vector<uint8_t> payload;
  vornikerrors::Error err;
};

// A frame announcing more than maxPayload bytes gives ErrWsFrameTooLarge and closes that
// connection; read errors are passed on unchanged.
boost::asio::awaitable<WsPayload> ReadWsPayload(std::shared_ptr<connection::Connection> conn,
                                                uint64_t maxPayload = kMaxWsPayload);

// What a WebSocket player's client may send while it watches: a ping is answered with a
// pong (same payload), a close frame with a close frame (same status code) and then the
// read ends with no error; pongs and data frames are read past without being kept. A
// control frame longer than 125 bytes or fragmented ends with ErrWsBadControlFrame. Read
// errors end it unchanged. done runs once, on the connection's executor, when the reads end;
// while the player only watches, the reads hold a few bytes of parse state and one pending wait.
void WatchWsPlayerReads(std::shared_ptr<connection::Connection> conn, std::function<void(vornikerrors::Error)> done);

extern const vornikerrors::Error ErrWsBadControlFrame;  // "vaz.base: websocket control frame invalid"

}  // namespace base
