// One QUIC connection on ngtcp2 with GnuTLS, either side, driven by the UDP endpoint that
// owns it (all calls on the endpoint's executor). Each bidirectional stream is handed out as
// a Connection whose close ends only that stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vidadedav/pkg/rtmp/errors.h"
#include "vidadedav/pkg/rtmp/quic_listener.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtmp {

class QuicConnCore;

// Sends one datagram to the peer.
using QuicSendFn = std::function<void(std::span<const uint8_t>, const boost::asio::ip::udp::endpoint&)>;
// A connection id the endpoint must route to this connection (added or removed).
using QuicCidFn = std::function<void(const std::string& cid, bool add)>;

// A client connection for tests and tools: dials remote with the given ALPN protocols,
// trusting caFile (empty: no verification). Returns after the handshake.
class QuicClient {
 public:
  virtual ~QuicClient() = default;
  static boost::asio::awaitable<std::pair<std::shared_ptr<QuicClient>, Error>> Dial(
      boost::asio::ip::udp::endpoint remote, std::vector<std::string> alpn, std::string caFile, int timeoutMs);
  // A new bidirectional stream as a Connection.
  virtual std::pair<std::shared_ptr<connection::Connection>, Error> OpenStream() = 0;
  virtual std::string NegotiatedAlpn() const = 0;
  virtual void Close() = 0;
};

}  // namespace rtmp
