// A blocking web-socket client for tests (plain or TLS, no certificate check), and waits on
// conditions without asserting on time.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wsocktest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Polls every 10 ms and returns as soon as cond holds, so the generous limit costs time only on
// failure. cond is tried once more after the deadline and must bear being called repeatedly.
template <class F>
bool Eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct Frame {
  bool text = true;
  std::string data;
};

// Exactly one of plain_ and tls_ is set, by the constructor, and the methods choose their stream
// by testing tls_. All calls block the calling thread.
class Client {
 public:
  // target: "/path?query"; an empty optional on a refused upgrade, with its status in status.
  // receiveBuffer: the socket's receive buffer when not 0 (a peer that soon stops taking).
  static std::unique_ptr<Client> Dial(uint16_t port, const std::string& target, bool tls = false, int* status = nullptr,
                                      std::vector<std::pair<std::string, std::string>> headers = {},
                                      int receiveBuffer = 0) {
    auto c = std::unique_ptr<Client>(new Client(tls));
    // Adds the extra headers to the upgrade request. It has to be installed before the handshake,
    // which builds and sends that request.
    auto decorate = [headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    };
    if (tls) c->tls_->set_option(websocket::stream_base::decorator(decorate));
    else c->plain_->set_option(websocket::stream_base::decorator(decorate));
    try {
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
      if (tls) {
        beast::get_lowest_layer(*c->tls_).connect(ep);
        c->tls_->next_layer().handshake(asio::ssl::stream_base::client);
        c->tls_->handshake(c->res_, "127.0.0.1", target);
      } else {
        if (receiveBuffer) {
          // The socket is opened by hand so that the buffer size is in place before connect, when
          // TCP settles its window scaling.
          c->plain_->next_layer().open(ep.protocol());
          c->plain_->next_layer().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        }
        c->plain_->next_layer().connect(ep);
        c->plain_->handshake(c->res_, "127.0.0.1", target);
      }
    } catch (const boost::system::system_error& e) {
      // Only a declined upgrade has an HTTP status to report, such as 400; a failed connect or TLS
      // handshake gives -1. On success status is left untouched.
      if (status) *status = e.code() == websocket::error::upgrade_declined ? c->res_.result_int() : -1;
      return nullptr;
    }
    return c;
  }

  // The next message; nullopt when the socket ended (close frame, error).
  std::optional<Frame> Read() {
    // Beast joins the frames of a message and answers pings while it reads, so a client that does
    // not call Read leaves pings unanswered.
    beast::flat_buffer b;
    boost::system::error_code ec;
    if (tls_) tls_->read(b, ec);
    else plain_->read(b, ec);
    if (ec) {
      // Kept until another read fails; a later success does not clear it.
      last_error_ = ec;
      return std::nullopt;
    }
    bool text = tls_ ? tls_->got_text() : plain_->got_text();
    return Frame{text, beast::buffers_to_string(b.data())};
  }
  bool Write(const std::string& data, bool text = false) {
    boost::system::error_code ec;
    if (tls_) {
      // Sets the kind of the messages that follow, where false means binary, so it is set anew
      // before each write.
      tls_->text(text);
      tls_->write(asio::buffer(data), ec);
    } else {
      plain_->text(text);
      plain_->write(asio::buffer(data), ec);
    }
    return !ec;
  }
  // Performs the closing handshake: sends a close frame and waits for the peer's, discarding
  // messages that arrive before it.
  void Close() {
    boost::system::error_code ec;
    if (tls_) tls_->close(websocket::close_code::normal, ec);
    else plain_->close(websocket::close_code::normal, ec);
  }
  // Drops the TCP connection without a close frame.
  void Drop() {
    boost::system::error_code ec;
    // Two steps down, past the TLS stream to the TCP socket, so no TLS shutdown is sent either.
    if (tls_) tls_->next_layer().next_layer().close(ec);
    else plain_->next_layer().close(ec);
  }
  websocket::close_reason CloseReason() const { return tls_ ? tls_->reason() : plain_->reason(); }
  boost::system::error_code LastError() const { return last_error_; }

 private:
  explicit Client(bool tls) : ssl_(asio::ssl::context::tls_client) {
    if (tls) tls_.emplace(io_, ssl_);
    else plain_.emplace(io_);
  }
  // io_ and ssl_ are declared before the streams built on them, so they are destroyed after them.
  asio::io_context io_;
  asio::ssl::context ssl_;
  std::optional<websocket::stream<asio::ip::tcp::socket>> plain_;
  std::optional<websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>>> tls_;
  boost::system::error_code last_error_;
  websocket::response_type res_;  // the upgrade's answer
};

}  // namespace wsocktest
