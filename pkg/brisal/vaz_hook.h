// The application's side of the in-process stream server: the edit hook that aligns the
// stream server's freshly read configuration with the application's, and the switch that
// makes the start loop run the real stream server.
#pragma once

#include <functional>

#include "internal/conf/conf.h"

namespace logic {
struct Config;
}

namespace brisal {

// TLS files and switches (HTTPS port 1..65534), the WebRTC host address, the public prefix
// and the notification addresses over the loopback. Reads bc at every call.
void EditVazConfig(logic::Config& cfg, const conf::Bootstrap& bc);
// For the first stream server named "local" with WAN pulling on: the application's public
// address joins rtc ICEHostNATToIPs, duplicates removed (first occurrences kept).
void addWebRTCConfig(logic::Config& cfg, const conf::Bootstrap& bc);
// The hook handed to each start; it reads bc when called, so edits between starts count.
std::function<void(logic::Config&)> VazEditHook(const conf::Bootstrap& bc);

// Makes Run start the stream server inside this process (start::Run with VazEditHook and
// the configuration folder).
void UseInProcessStart();

}  // namespace brisal
