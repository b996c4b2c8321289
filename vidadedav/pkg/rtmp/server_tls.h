// RTMPS listener side: a server TLS context from PEM files and a TLS handshake bounded in
// time, after which the session reads and writes the TLS stream through a Connection.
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
