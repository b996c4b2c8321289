// RTMP over QUIC, listener side: one UDP socket, QUIC connections on ngtcp2 with GnuTLS, and
// every bidirectional stream a peer opens handed out as a Connection (closing it closes only
// that stream; the QUIC connection and its other streams live on).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <utility>

#include "vidadedav/pkg/rtmp/errors.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtmp {

// A certificate chain and key loaded from PEM files.
class QuicCredentials;
std::pair<std::shared_ptr<QuicCredentials>, Error> LoadQuicCredentials(const std::string& certFile,
                                                                       const std::string& keyFile);

class QuicConnection {
 public:
  virtual ~QuicConnection() = default;
  // The next bidirectional stream the peer opened; an error once the connection ended.
  virtual boost::asio::awaitable<std::pair<std::shared_ptr<connection::Connection>, Error>> AcceptStream() = 0;
  virtual std::string RemoteAddr() const = 0;
};

class QuicListener {
 public:
  virtual ~QuicListener() = default;
  static std::pair<std::shared_ptr<QuicListener>, Error> Listen(boost::asio::any_io_executor ex,
                                                                const boost::asio::ip::udp::endpoint& ep,
                                                                std::shared_ptr<QuicCredentials> cred);
  // Waits for the next connection whose handshake completed; an error after Close.
  virtual boost::asio::awaitable<std::pair<std::shared_ptr<QuicConnection>, Error>> Accept() = 0;
  // Runs on the listener's executor.
  virtual void Close() = 0;
  virtual std::string LocalAddr() const = 0;
};

}  // namespace rtmp
