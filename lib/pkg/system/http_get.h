// A small blocking HTTP/1.1 GET (plain or TLS with certificate and host checks) for the two
// outside lookups; nothing else in the program should need it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace sys {

struct HttpReply {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;
};

// host may carry ":port". The time limit covers the whole exchange.
std::expected<HttpReply, std::string> HttpGet(bool tls, std::string_view host, std::string_view target,
                                              std::chrono::milliseconds limit);

// Parses a whole response (read until the peer closed): status line, headers, and a body
// by Content-Length, chunked coding or to the end.
std::expected<HttpReply, std::string> ParseHttpResponse(std::string_view raw);

}  // namespace sys
