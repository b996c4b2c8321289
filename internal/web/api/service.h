// The routes under /services: the configured stream servers, the live streams and viewers
// of one of them, a device's binding to a stream server and a push of device status.
#pragma once

#include <vector>

#include "internal/web/api/usecase.h"
#include "platform/http/router.h"

namespace api {

// Registers the /services group behind handlers (the authentication chain).
void registerService(http::RouterGroup& r, Usecase& uc, std::vector<http::HandlerFunc> handlers);

}  // namespace api
