// An HTTPS client over HTTP/3 (QUIC, ALPN "h3", TLS 1.3) that verifies the server's
// certificate: its chain must lead to the system's trust store or to a configured authority,
// and it must name the URL's host (a DNS name or an IPv4/IPv6 address). One QUIC connection
// per request, driven on the process's shared timer loop; each request has a limit for the
// whole exchange.
//
//   h3client::Client c({.ca_file = "/etc/ombrino/daemon-ca.pem"});
//   auto r = c.Do({.url = "https://127.0.0.1:7001/app/reboot", .body = "{}"});
//   if (!r) log(r.error()); else if (r->status != 200) log(r->status_line);
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace h3client {

struct Options {
  std::string ca_file;  // PEM certificates trusted beside the system's
  std::chrono::milliseconds timeout{std::chrono::seconds(25)};  // resolve, handshake, send, answer
  std::size_t max_body = 64 << 10;  // answer bytes kept; more are dropped
};

struct Request {
  std::string method = "POST";
  std::string url;  // "https://host[:port]/path[?query]"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Told the final status: false ends the exchange there, the body unread. Empty: read it.
  std::function<bool(int status)> read_body;
};

struct Response {
  int status = 0;
  std::string status_line;  // "503 Service Unavailable"
  std::string body;
};

using Result = std::expected<Response, std::string>;  // the error: what the transport said

class Client {
 public:
  explicit Client(Options o = {});
  ~Client();  // requests in flight go on to their end
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the request; the future is ready when it ended. Reads the trust files on first
  // use, so call it where blocking is allowed (a handler thread, the blocking pool).
  std::future<Result> Start(Request req);
  // Start and wait.
  Result Do(Request req);
  // Requests whose state is still held (for tests: zero once every request has ended).
  std::size_t Pending() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace h3client
