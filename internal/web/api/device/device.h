// The device API: devices, channels, groups, live play and the stream server's callbacks,
// all served by one DeviceAPI record.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "internal/web/api/usecase.h"
#include "internal/web/api/vaz_notify.h"
#include "lib/pkg/web/access.h"
#include "platform/http/router.h"

namespace api {

// Registers the device API's route groups behind chain and its public routes on r.
void registerDevice(http::RouterGroup& r, Usecase& uc, std::vector<http::HandlerFunc> chain);

// The stream-server notification routes over the device core and the recording plans (rec
// may be null: no channel is then asked to record).
NotifyDeps DeviceNotifyDeps(std::shared_ptr<media::Core> dev, const conf::Bootstrap* bc,
                            std::shared_ptr<record::Core> rec = nullptr, lookupd::Core servers = {});

// One route of the device API as registerDevice registers it, in registration order.
struct RouteRow {
  std::string_view group;   // "/devices", ...; "" for a route outside the chain
  std::string_view method;
  std::string_view path;    // the whole path, relative to the router handed over
  bool gate = false;        // level gate (levels 1 and 2 pass) before the handler
  bool etag = false;        // answered through the ETag step
  std::string_view remark;  // operation-log remark; "" for a route without a recorder
  // Where the route names the channels or devices it acts on: a caller above level 2 must
  // hold each (the one check of web::Guard, before everything else of the route).
  std::vector<web::Scope> scopes = {};
};

// What ordinary callers hold, answered by the device core: its grants cache for users, and
// the group's channels for a shared-group session ("该通道未共享" when outside it).
std::shared_ptr<const web::Grants> DeviceGrants(std::shared_ptr<media::Core> core);

std::span<const RouteRow> DeviceRouteTable();

}  // namespace api
