/*
 * Keeps one map of registrations beside the routers and sets the cross-origin reply headers.
 * AddHandler consults the map before touching the engine, so a repeated registration adds no
 * second route.
 */
#include "vidadedav/pkg/base/httpsub/http_server_manager.h"

#include <fmt/format.h>

#include "platform/http/router.h"

namespace base {

const vornikerrors::Error ErrHttpMultipleRegistrations =
    vornikerrors::Error::New("vaz.base: http server multiple registrations for pattern");

void AddCorsHeaders(http::ResponseWriter& w) {
  w.Headers().Set("Access-Control-Allow-Credentials", "true");
  w.Headers().Set("Access-Control-Allow-Origin", "*");
  w.Headers().Set("Access-Control-Allow-Headers", "Content-Type");
}

vornikerrors::Error HttpServerManager::AddHandler(std::string_view method, std::string_view pattern, Handler h,
                                                  http::Router& engine) {
  std::string key = fmt::format("{}{}{}", static_cast<const void*>(&engine), method, pattern);
  auto it = pattern2Handler_.find(key);
  if (it != pattern2Handler_.end()) {
    if (it->second == h) return {};
    return ErrHttpMultipleRegistrations;
  }
  pattern2Handler_[key] = h;
  if (method == "GET" || method == "POST" || method == "DELETE") {
    engine.Handle(method, pattern, [h](http::Context& c) { h(c.Writer(), c.Req()); });
  }
  return {};
}

}  // namespace base
