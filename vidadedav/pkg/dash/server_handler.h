// Answers DASH manifest and segment requests from the DASH file stores.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

namespace dash {

inline constexpr const char* kDashServerName = "vidadedav-dash-server";

// Checks a manifest or segment request: the stream name and the request's raw query (which
// carries the stream's token). An error refuses it (403).
using AuthFunc = std::function<vornikerrors::Error(const std::string& streamName, const std::string& rawQuery)>;

// No state of its own; requests may run in parallel.
class ServerHandler {
 public:
  ServerHandler(std::string outPath, std::string urlPattern)
      : outPath_(std::move(outPath)), urlPattern_(std::move(urlPattern)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  void ServeHTTPWithUrlCtx(http::ResponseWriter& w, http::Request& r, base::UrlContext& urlCtx);

  // Set before serving: every manifest and segment request is checked, and manifests hand
  // their query on to the segment addresses.
  void WithAuth(AuthFunc f) { auth_ = std::move(f); }

  const std::string& OutPath() const { return outPath_; }
  // For the manager's routing; the handler does not read it.
  const std::string& UrlPattern() const { return urlPattern_; }

 private:
  std::string outPath_;
  std::string urlPattern_;
  AuthFunc auth_;
};

std::unique_ptr<ServerHandler> NewServerHandler(std::string outPath, std::string urlPattern);

}  // namespace dash
