// Routes that exist only in builds configured with OMBRINO_E2E_ROUTES (the end-to-end
// tests): a JSON route that binds its body like every API route, and one that fails.
#pragma once

#include "internal/web/api/usecase.h"
#include "platform/http/router.h"

namespace api {

void RegisterE2ERoutes(http::RouterGroup& r, Usecase& uc);

}  // namespace api
