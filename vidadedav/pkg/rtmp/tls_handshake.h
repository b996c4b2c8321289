// A TLS handshake (either side) that fails once its deadline passes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <chrono>

#include "vidadedav/pkg/rtmp/errors.h"
#include "vidadedav/utils/connection/tls.h"

namespace rtmp {

boost::asio::awaitable<Error> HandshakeTls(connection::TlsSocket& tls, boost::asio::ssl::stream_base::handshake_type t,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace rtmp
