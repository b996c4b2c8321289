// Who may call the control API: the host's own addresses, a configured list of peers, and
// pages only from this server's own names and addresses or configured origins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace api {

class AccessGate {
 public:
  // own_names: this server's names and addresses besides localhost and the host's interface
  // addresses.
  AccessGate(const std::vector<std::string>& allowed_addrs, std::vector<std::string> allowed_origins,
             std::vector<std::string> own_names = {});

  bool PeerAllowed(std::string_view ip) const;
  // An empty origin (no page) passes; a page's origin passes when its host is this server
  // (localhost, a loopback or interface address, a name of own_names; any port) or the origin
  // is configured. The request's Host header counts for nothing: a rebound name sets both.
  bool OriginAllowed(std::string_view origin) const;
  // The route step: refuses with 403 and drops the cross-origin headers already set.
  void operator()(http::Context& c) const;

 private:
  struct Net {
    unsigned char addr[16]{};
    int bits = 0;
  };
  std::vector<Net> nets_;
  std::vector<std::string> origins_;
  std::vector<std::string> names_;
};

// Loopback or an address of one of the host's interfaces.
bool IsHostAddress(std::string_view ip);

}  // namespace api
