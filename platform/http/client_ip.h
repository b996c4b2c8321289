// The client address of a request: the connection's peer, unless that peer is a trusted
// proxy, whose forwarding headers then name the client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace http {

// Addresses ("10.0.0.1", "::1") and networks ("10.0.0.0/8", "fd00::/8") of trusted proxies.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Entries that do not parse are returned in bad and left out.
  static TrustedProxies Parse(const std::vector<std::string>& entries, std::vector<std::string>* bad = nullptr);

  bool Empty() const { return nets_.empty(); }
  bool Contains(std::string_view ip) const;

 private:
  struct Net {
    std::array<std::uint8_t, 16> addr{};
    int bits = 0;
    bool v6 = false;
  };
  std::vector<Net> nets_;
};

// The textual address when text is one IPv4 or IPv6 address (blanks and "[...]" trimmed).
std::optional<std::string> CanonicalIP(std::string_view text);

// The connection's peer; from a trusted proxy, the leftmost "X-Forwarded-For" address, else
// "X-Real-IP", when it is a valid address.
std::string ClientIP(const Request& req, const TrustedProxies& trusted);

}  // namespace http
