// Who may call the control API: the host's own addresses, a configured list of peers, and
// cross-origin callers only from configured origins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace api {

class AccessGate {
 public:
  AccessGate(const std::vector<std::string>& allowed_addrs, std::vector<std::string> allowed_origins);

  bool PeerAllowed(std::string_view ip) const;
  // An empty origin (not a cross-origin call) and the request's own host always pass.
  bool OriginAllowed(std::string_view origin, std::string_view host) const;
  // The route step: refuses with 403 and drops the cross-origin headers already set.
  void operator()(http::Context& c) const;

 private:
  struct Net {
    unsigned char addr[16]{};
    int bits = 0;
  };
  std::vector<Net> nets_;
  std::vector<std::string> origins_;
};

// Loopback or an address of one of the host's interfaces.
bool IsHostAddress(std::string_view ip);

}  // namespace api
