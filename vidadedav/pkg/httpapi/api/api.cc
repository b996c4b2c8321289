#include "vidadedav/pkg/httpapi/api/api.h"

#include "vidadedav/pkg/logic/config.h"

namespace api {

HttpApiOptions OptionsFromConfig(const logic::HttpApiConfig& c) {
  HttpApiOptions o;
  o.allowed_addrs = c.AllowedAddrs;
  o.allowed_origins = c.AllowedOrigins;
  return o;
}

HttpApiServer::HttpApiServer(IApiObserver& observer, HttpApiOptions opt) : observer_(observer), opt_(std::move(opt)) {}

void HttpApiServer::AddRouter(http::Router& r) { (void)r; }

}  // namespace api
