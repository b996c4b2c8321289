// Peer filter of the debug routes: loopback peers always pass, others only when their
// address is on the allowed list (single addresses or CIDR blocks, IPv4 or IPv6).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace middle {

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool IsLoopback(std::string_view ip);
// True when ip is loopback or matches an entry of allowed; unparsable entries match nothing.
bool PeerAllowed(std::string_view ip, const std::vector<std::string>& allowed);
// Refuses every other peer with 403 before the route's handler runs.
http::HandlerFunc AllowPeers(std::vector<std::string> allowed);

}  // namespace middle
