// Reads one WebSocket frame from a connection and returns its payload, unmasked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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

}  // namespace base
