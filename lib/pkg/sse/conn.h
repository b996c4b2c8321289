// The connection under an event-stream answer: taken from the HTTP server when the answer
// starts, then written by the events server's own tasks until either side closes. Shared by
// every server that holds answers open for server-sent events.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace sse {

// Where a subscriber's events go: a taken answer stream (TLS, HTTP/2) or a plain socket.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual boost::asio::any_io_executor Executor() = 0;
  virtual boost::asio::awaitable<boost::system::error_code> Write(std::string data) = 0;
  // Ends with the client going away.
  virtual boost::asio::awaitable<boost::system::error_code> ReadSome() = 0;
  // On the executor.
  virtual void Close() = 0;

  // Whatever a client sends is read and dropped; returns when an error or the end says it left.
  boost::asio::awaitable<void> Drain();
};

struct TakenConn {
  std::unique_ptr<Conn> conn;
  std::string head;  // to write before the events: the answer's head, where the taker writes it
};

// Sets the event-stream fields and takes the connection from the HTTP server; nullopt when it
// could not (the request is answered then, where that is still possible).
std::optional<TakenConn> TakeConn(http::Context& c);

// GET ?stream=<name> with an optional Last-Event-ID, read as a T into last (left alone when
// absent). False when the request was refused (and answered): no name, or not a number.
template <class T>
bool ReadStreamRequest(http::Context& c, std::string& stream, T& last) {
  stream = c.Query("stream");
  if (stream.empty()) {
    c.String(500, "Please specify a stream!\n");
    return false;
  }
  std::string_view id = c.Req().header.Get("Last-Event-ID");
  if (id.empty()) return true;
  T n{};
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || p != id.data() + id.size()) {
    c.String(400, "Last-Event-ID must be a number!\n");
    return false;
  }
  last = n;
  return true;
}

}  // namespace sse
