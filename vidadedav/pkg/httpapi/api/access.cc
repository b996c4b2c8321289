#include "vidadedav/pkg/httpapi/api/access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "vidadedav/pkg/httpapi/api/response.h"

namespace api {

namespace {

// The address as 16 bytes (IPv4 as IPv4-mapped IPv6); nullopt when it is not an address.
std::optional<std::array<unsigned char, 16>> Parse16(std::string_view ip) {
  std::string s(ip);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool IsMappedV4(const std::array<unsigned char, 16>& a) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

bool PrefixMatch(const unsigned char* a, const unsigned char* b, int bits) {
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, full) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

bool IsLoopback(const std::array<unsigned char, 16>& a) {
  if (IsMappedV4(a)) return a[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.data(), kOne, 16) == 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool IsHostAddress(std::string_view ip) {
  auto a = Parse16(ip);
  if (!a) return false;
  if (IsLoopback(*a)) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    std::array<unsigned char, 16> b{};
    if (it->ifa_addr->sa_family == AF_INET) {
      b[10] = b[11] = 0xff;
      std::memcpy(b.data() + 12, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    found = b == *a;
  }
  freeifaddrs(list);
  return found;
}

AccessGate::AccessGate(const std::vector<std::string>& allowed_addrs, std::vector<std::string> allowed_origins,
                       std::vector<std::string> own_names) {
  for (const auto& entry : allowed_addrs) {
    std::string_view e = entry;
    auto slash = e.find('/');
    auto a = Parse16(e.substr(0, slash));
    if (!a) {
      Log().Warnf("ignored allowed address {}", entry);
      continue;
    }
    int bits = 128;
    if (slash != std::string_view::npos) {
      int n = -1;
      auto tail = e.substr(slash + 1);
      auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
      int max = IsMappedV4(*a) ? 32 : 128;
      if (ec != std::errc() || p != tail.data() + tail.size() || n < 0 || n > max) {
        Log().Warnf("ignored allowed address {}", entry);
        continue;
      }
      bits = IsMappedV4(*a) ? 96 + n : n;
    }
    Net net;
    std::memcpy(net.addr, a->data(), 16);
    net.bits = bits;
    nets_.push_back(net);
  }
  for (auto& o : allowed_origins) origins_.push_back(Lower(o));
  names_.push_back("localhost");
  if (char host[256] = {}; ::gethostname(host, sizeof host - 1) == 0 && host[0]) names_.push_back(Lower(host));
  for (auto& n : own_names)
    if (!n.empty()) names_.push_back(Lower(n));
}

bool AccessGate::PeerAllowed(std::string_view ip) const {
  auto a = Parse16(ip);
  if (!a) return false;
  if (IsLoopback(*a)) return true;
  for (const auto& n : nets_)
    if (PrefixMatch(a->data(), n.addr, n.bits)) return true;
  return IsHostAddress(ip);
}

bool AccessGate::OriginAllowed(std::string_view origin) const {
  if (origin.empty()) return true;
  std::string o = Lower(origin);
  for (const auto& a : origins_)
    if (a == "*" || a == o) return true;
  std::string_view rest = o;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;  // "null" and other schemes
  }
  std::string_view host = rest;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host.find_first_of("/@?#") != std::string_view::npos) return false;
  std::string_view bare = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  for (const auto& n : names_)
    if (n == host || n == bare) return true;
  // An address literal no name can rebind.
  return Parse16(host) && IsHostAddress(host);
}

void AccessGate::operator()(http::Context& c) const {
  bool peer = PeerAllowed(c.RemoteIP());
  bool origin = OriginAllowed(c.GetHeader("Origin"));
  if (peer && origin) {
    c.Next();
    return;
  }
  Log().Warnf("refused api request. remote={}, origin={}, path={}", c.RemoteAddr(), c.GetHeader("Origin"), c.Path());
  for (auto h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                 "Access-Control-Allow-Credentials", "Access-Control-Expose-Headers"})
    c.Header(h, "");
  c.JSONText(403, peer ? R"({"msg":"origin not allowed"})" : R"({"msg":"address not allowed"})");
  c.Abort();
}

}  // namespace api
