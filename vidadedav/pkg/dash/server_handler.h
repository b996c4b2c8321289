// Answers DASH manifest and segment requests from the DASH file stores.
#pragma once

#include <memory>
#include <string>

#include "vidadedav/pkg/base/url_context.h"

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

namespace dash {

inline constexpr const char* kDashServerName = "vidadedav-dash-server";

// No state of its own; requests may run in parallel.
class ServerHandler {
 public:
  ServerHandler(std::string outPath, std::string urlPattern)
      : outPath_(std::move(outPath)), urlPattern_(std::move(urlPattern)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  void ServeHTTPWithUrlCtx(http::ResponseWriter& w, http::Request& r, base::UrlContext& urlCtx);

  const std::string& OutPath() const { return outPath_; }
  // For the manager's routing; the handler does not read it.
  const std::string& UrlPattern() const { return urlPattern_; }

 private:
  std::string outPath_;
  std::string urlPattern_;
};

std::unique_ptr<ServerHandler> NewServerHandler(std::string outPath, std::string urlPattern);

}  // namespace dash
