// The application's shared client of the stream servers' control API: HTTP/2 over plain TCP
// from the first byte (no TLS, no upgrade). One connection per address carries every call
// to it at once; each call has a deadline for the whole exchange. Calls block: run them on a
// handler thread or the blocking pool, never on an event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisal {

struct H2Options {
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds timeout{10000};  // connecting, sending, receiving, reading the body
  std::chrono::seconds idle_timeout{3600};   // an idle connection is closed and dialled again
  std::size_t max_body = 64u << 20;          // larger answers fail
};

struct H2Response {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;
  std::string err;          // transport failure (no answer); empty when one came
  bool ok() const { return err.empty(); }
};

class H2Client {
 public:
  explicit H2Client(H2Options o = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // url: "http://host:port/path?query"; redirects are answers like any other (never followed).
  H2Response Do(std::string_view method, std::string_view url, std::string_view body = {},
                std::vector<std::pair<std::string, std::string>> headers = {});
  // Connections open now (for tests and figures).
  std::size_t Conns() const;
  // True when the last call to host:port failed without an answer less than retry_after ago;
  // an answer of any status clears it.
  bool Unreachable(std::string_view authority, std::chrono::milliseconds retry_after) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's one client, made on first use.
H2Client& SharedClient();

// A path segment with every byte outside the unreserved set percent-encoded.
std::string EscapePathSegment(std::string_view s);

}  // namespace brisal
