// RTMPS: the TLS layer of an accepted connection, handed to the session as a plain
// connection. The handshake is bounded in time; the decrypted bytes are pumped both ways
// through a local socket pair, so the session code is the same for TCP and TLS.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vidadedav/pkg/rtmp/errors.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtmp {

// A server context with one certificate chain and key from PEM files.
std::pair<std::shared_ptr<boost::asio::ssl::context>, Error> NewTlsServerContext(const std::string& certFile,
                                                                                 const std::string& keyFile);

inline constexpr int kTlsHandshakeTimeoutMs = 10000;

boost::asio::awaitable<std::pair<std::shared_ptr<connection::Connection>, Error>> AcceptTls(
    std::shared_ptr<boost::asio::ssl::context> ctx, boost::asio::ip::tcp::socket sock);

}  // namespace rtmp
