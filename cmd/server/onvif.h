// The ONVIF bridge of the application: the device manager with its event receiver, started
// during wiring and closed at shutdown.
#pragma once

#include <memory>

#include "internal/conf/conf.h"
#include "pkg/onvifcms/onvifcms.h"

namespace app {

// WS-Discovery probes the LAN as Server.EnabledOnvifDiscovery says (on as shipped); the
// environment variable OMBRINO_ONVIF_DISCOVERY holding a false value ("0", "f", "false", ...)
// switches it off whatever the file says, as OMBRINO_DISCOVERY does for LAN discovery.
bool OnvifDiscoveryEnabled(bool configured, const char* env);

// The bridge over the device core's queues; the manager polls, and keeps relays alive, from here.
std::shared_ptr<onvifcms::Client> NewOnvif(const conf::Bootstrap& bc, onvifcms::DeviceQueues& core);

// Stops the manager's poll, keep-alive and the work in flight; idempotent.
void CloseOnvif(const std::shared_ptr<onvifcms::Client>& c);

}  // namespace app
