// A small HTTP/1.1 POST client over Asio coroutines (plain or TLS with certificate and host
// checks) whose answer body is handed over piece by piece as it arrives: the help desk's
// streamed answers. One request per connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ai {

struct URL {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
};
// "http://host[:port]/path" or "https://..."; anything else is an error.
std::expected<URL, std::string> ParseURL(std::string_view url);

struct PostRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange must end within this.
  std::chrono::milliseconds limit{std::chrono::seconds(25)};
  // Answer bytes kept when no on_body is given (more are dropped).
  std::size_t max_body = 64 << 10;
};

struct PostReply {
  int status = 0;
  std::string status_line;  // "503 Service Unavailable"
  std::string body;         // empty when on_body took the body
};

// Called with each decoded piece of the answer body; returning false stops reading.
using BodySink = std::function<bool(std::string_view)>;

boost::asio::awaitable<std::expected<PostReply, std::string>> PostAsync(PostRequest req, BodySink on_body);
// Blocks the calling thread (never an event loop) until PostAsync is done.
std::expected<PostReply, std::string> Post(PostRequest req, BodySink on_body = nullptr);

}  // namespace ai
