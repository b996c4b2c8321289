// The device API: devices, channels, groups, live play and the stream server's callbacks,
// all served by one DeviceAPI record.
#pragma once

#include <vector>

#include "internal/web/api/usecase.h"
#include "internal/web/api/vaz_notify.h"
#include "platform/http/router.h"

namespace api {

// Registers the device API's route groups behind chain and its public routes on r.
void registerDevice(http::RouterGroup& r, Usecase& uc, std::vector<http::HandlerFunc> chain);

// The stream-server notification routes over the device core (no recording plans yet).
NotifyDeps DeviceNotifyDeps(std::shared_ptr<media::Core> dev, const conf::Bootstrap* bc);

}  // namespace api
