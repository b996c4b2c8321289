// One QUIC connection carrying HTTP/3 (ngtcp2 and nghttp3 over GnuTLS), either side. The
// owner reads its UDP socket and feeds the datagrams in; every call and every event runs on
// the owner's executor, and the owner holds the only strong reference. Events fired while a
// datagram is being read may call Request, Respond and Close: what they send leaves once
// the datagram is done.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace h3client {

// Length of the connection ids this side issues (a server routes short headers by it).
inline constexpr std::size_t kCidLen = 18;

// Header fields in order; names in lower case, pseudo-headers first.
using Fields = std::vector<std::pair<std::string, std::string>>;

class H3Conn : public std::enable_shared_from_this<H3Conn> {
 public:
  using udp = boost::asio::ip::udp;
  struct Events {
    std::function<void(std::span<const uint8_t>)> send;           // one datagram to the peer
    std::function<void()> ready;                                  // handshake done, HTTP/3 set up
    std::function<void(int64_t, Fields)> headers;                 // one header section of a stream
    std::function<void(int64_t, std::span<const uint8_t>)> data;  // body bytes of a stream
    std::function<void(int64_t)> end;                             // the peer finished a stream
    std::function<void(int64_t)> stream_closed;                   // both sides of a stream are over
    std::function<void(const std::string&)> closed;               // the connection failed or the peer ended it
    std::function<void(const std::string&, bool)> cid;            // a connection id to route here (added or not)
  };

  H3Conn(boost::asio::any_io_executor ex, udp::endpoint local, udp::endpoint remote, Events ev);
  ~H3Conn();
  H3Conn(const H3Conn&) = delete;
  H3Conn& operator=(const H3Conn&) = delete;

  // Starts the handshake toward host: the name the certificate must carry, and the server
  // name sent when host is a name rather than an address. Empty, or what went wrong.
  std::string StartClient(gnutls_certificate_credentials_t cred, const std::string& host, bool sni);
  // Takes the first datagram's header of a new peer; its datagram follows through OnPacket.
  std::string StartServer(const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred);

  void OnPacket(std::span<const uint8_t> pkt);
  // Client: a request on a new stream (its id); the body is kept until the stream is over.
  std::expected<int64_t, std::string> Request(const Fields& fields, std::string body);
  // Server: the answer on a request's stream.
  std::string Respond(int64_t sid, const Fields& fields, std::string body);
  // Ends the connection with a CONNECTION_CLOSE to the peer; no event follows.
  void Close();
  bool Closed() const { return closed_; }

 private:
  struct Cb;
  friend struct Cb;
  struct Outgoing {
    std::string body;
    bool given = false;
  };
  struct Incoming {
    Fields fields;
    std::size_t bytes = 0;
  };

  std::string InitTls(gnutls_certificate_credentials_t cred, const std::string& host, bool sni);
  std::string SetupH3();
  std::string Submit(int64_t sid, const Fields& fields, std::string body, bool request);
  void Flush();
  void WritePackets();
  void ArmTimer();
  void Fail(int rv);
  std::string Why(int rv);
  std::string TlsFailure();
  void SendClose(int rv);
  void MarkClosed();
  void Path(ngtcp2_path_storage& ps);
  void Consume(int64_t sid, std::size_t n);
  void H3Failed(int rv);

  boost::asio::any_io_executor ex_;
  udp::endpoint local_, remote_;
  Events ev_;
  boost::asio::steady_timer timer_;
  bool server_ = false;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::map<int64_t, Outgoing> out_;
  std::map<int64_t, Incoming> in_;
  std::string why_;  // set by a callback that refused
  int h3_error_ = 0;
  int in_read_ = 0;  // inside ngtcp2_conn_read_pkt: nothing is written until it returns
  bool close_wanted_ = false;
  bool closed_ = false;
};

}  // namespace h3client
