// The discovery messages: small HTTP/1.1 requests and responses in one UDP datagram each.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace broadcast {

inline constexpr std::size_t kDatagramSize = 1472;

struct Response {
  int status = 0;
  http::Header header;
  std::string body;
};

// "METHOD target HTTP/1.1\r\nX-Request-Id: id\r\n\r\n".
std::string MakeRequest(std::string_view method, std::string_view target, std::string_view id);
// Status line, Connection: close, Content-Type, X-Request-Id (present even when empty),
// blank line, body without length.
std::string DumpResponse(int status, std::string_view content_type, std::string_view id, std::string_view body);

std::expected<http::Request, std::string> ParseRequest(std::string_view datagram);
std::expected<Response, std::string> ParseResponse(std::string_view datagram);

// Whether the first four bytes read "http" in any case.
bool IsResponse(std::string_view datagram);

// A random version-4 UUID, 36 lower-case characters.
std::string NewRequestID();

}  // namespace broadcast
