// Registers the stream server's media routes with the router engines of its plain and TLS
// listeners (one table for all engines), and the permissive cross-origin headers of the HLS
// and DASH replies.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "vidadedav/utils/vornikerrors/error.h"

namespace http {
class Router;
class ResponseWriter;
struct Request;
}  // namespace http

namespace base {

extern const vornikerrors::Error ErrHttpMultipleRegistrations;  // "vaz.base: http server multiple registrations for pattern"

// Plain functions, so that a second registration of the same handler can be recognised.
using Handler = void (*)(http::ResponseWriter&, http::Request&);

void AddCorsHeaders(http::ResponseWriter& w);

class HttpServerManager {
 public:
  // GET, POST and DELETE get a route; other methods are only recorded.
  vornikerrors::Error AddHandler(std::string_view method, std::string_view pattern, Handler h, http::Router& engine);
  vornikerrors::Error Dispose() { return {}; }
  size_t Size() const { return pattern2Handler_.size(); }

 private:
  std::map<std::string, Handler> pattern2Handler_;
};

}  // namespace base
