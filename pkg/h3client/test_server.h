// A loopback HTTP/3 server for tests: answers every request as its handler says and keeps
// what it got. One event loop thread of its own; the handler runs there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace h3client::testing {

struct Got {
  std::string method, path, content_type, body;
};

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  bool hang = false;  // never answer this request
};

using Handler = std::function<Answer(const Got&)>;

struct ServerOptions {
  std::string cert_file, key_file;
  std::string host = "127.0.0.1";  // "::" takes IPv4 and IPv6 alike
  uint16_t port = 0;
};

class Server {
 public:
  // Throws std::runtime_error when the certificate or the port cannot be had.
  Server(ServerOptions o, Handler h);
  // Closes every connection (the peers hear it) and waits for the loop to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  std::vector<Got> Requests() const;
  // Connections open now.
  std::size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace h3client::testing
