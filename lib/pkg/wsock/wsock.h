// The application's web sockets: an HTTP/1.1 request upgraded in place (plain or TLS), then
// read and written by coroutines on the connection's loop. Every read is bounded, every write
// has a time limit and a peer that sends nothing for the idle time (not even the answer to
// our ping halfway through it) is dropped. Any origin, no subprotocol, no compression.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/context.h"

namespace wsock {

enum class Kind { kText, kBinary };

struct Message {
  Kind kind = Kind::kText;
  std::string data;
};

struct Options {
  // The bytes of one message that a read gives.
  std::size_t maxMessage = 32 << 10;
  // Zero: a longer message ends the socket. Else messages up to this long are read and their
  // bytes past maxMessage dropped; a longer one ends the socket.
  std::size_t dropAfter = 0;
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  std::chrono::milliseconds writeLimit{std::chrono::seconds(10)};
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The awaitables run on the connection's loop whatever loop awaits them. At most one read
  // and one write at a time.
  boost::asio::any_io_executor Executor() const;
  // Sends the upgrade's answer; nothing else may run before it.
  boost::asio::awaitable<boost::system::error_code> Accept();
  boost::asio::awaitable<std::expected<Message, boost::system::error_code>> Read();
  boost::asio::awaitable<boost::system::error_code> Write(Kind kind, std::shared_ptr<const std::string> data);
  boost::asio::awaitable<boost::system::error_code> WriteText(std::string text);
  // From any thread, any number of times: a close frame (normal closure) when the socket is
  // still open, then the connection goes.
  void Close();
  // The peer, "ip:port".
  std::string Remote() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Why the request cannot be upgraded (not a GET of HTTP/1.1 asking for websocket version 13
// with a key); nullopt when it can.
std::optional<std::string> CheckUpgrade(const http::Context& c);

// Takes the connection over from the HTTP server; the caller then runs Accept. The failure's
// text when the request cannot be upgraded (nothing was written then).
std::expected<std::shared_ptr<Conn>, std::string> Upgrade(http::Context& c, const Options& o = {});

// Sockets that exist now, for tests and figures.
std::size_t OpenConns();

}  // namespace wsock
