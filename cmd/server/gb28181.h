// The GB28181 device server of the application: one event loop for the SIP endpoint on the
// configured Sip.Port (UDP and TCP), started during wiring and closed at shutdown.
#pragma once

#include <memory>

#include "internal/conf/conf.h"
#include "internal/core/lookupd/core.h"
#include "lib/plugin/core/alarm/alarm.h"

namespace finder {
class Engine;
}
namespace media {
class Core;
}
namespace gbcms {
class Clinet;
}
namespace sse {
class Server;
}

namespace app {

class DeviceServer;

// Puts a random device password into the record when none is set and open registration is
// off (the first start writes it to config.toml); true when it did.
bool GenerateDevicePassword(conf::Bootstrap& bc);

// Never fails start-up: a port that cannot be bound is logged. lookup picks the stream server
// the cascade side names to superior platforms. With a device core the bridge reports on its
// queues and asks it for each registering device's password; without one (tests) the
// queues are drained. With an events server the SIP trace goes to its stream
// "protracted-sip-logs", else it is drained too. Every device alarm goes into alarms, the
// alarm core's intake; without one they are drained.
std::shared_ptr<DeviceServer> StartDeviceServer(const conf::Bootstrap& bc, lookupd::Core lookup = {},
                                                std::shared_ptr<media::Core> device = nullptr,
                                                std::shared_ptr<sse::Server> events = nullptr,
                                                std::shared_ptr<alarmcore::AlarmCh> alarms = nullptr);
// The GB28181 bridge of the server.
std::shared_ptr<gbcms::Clinet> DeviceServerBridge(const std::shared_ptr<DeviceServer>& s);
// Writes the device snapshot and closes every socket; idempotent.
void CloseDeviceServer(const std::shared_ptr<DeviceServer>& s);
// The facade's download folder, served under /gbrecords.
std::shared_ptr<finder::Engine> DeviceServerRecords(const std::shared_ptr<DeviceServer>& s);

}  // namespace app
