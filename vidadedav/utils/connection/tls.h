// A Connection over a TLS stream (after its handshake), so that TLS sessions use the same
// reading, writing, deadlines and counters as plain TCP and see the peer's real address.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <vector>

#include "vidadedav/utils/connection/connection.h"

namespace connection {

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// s must have finished its handshake.
std::shared_ptr<Connection> NewTls(std::unique_ptr<TlsSocket> s, const std::vector<ModOption>& opts = {});

}  // namespace connection
