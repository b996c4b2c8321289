/*
 * Decides by peer address whether a request may reach a route. The handler from AllowPeers owns
 * its list and gives the remote address to PeerAllowed, which passes loopback and otherwise tries
 * the entries with Matches. Both sides become 16 bytes first, so one comparison serves IPv4 and
 * IPv6. Entries are parsed again for each request.
 */
#include "vidadedav/pkg/httpapi/middle/allow_peers.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace middle {

namespace {

// An address as 16 bytes; IPv4 is stored in its IPv4-mapped IPv6 form.
struct Addr {
  std::array<uint8_t, 16> b{};
};

std::optional<Addr> ParseAddr(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);  // zone
  if (s.empty() || s.size() > 45) return std::nullopt;
  std::string text(s);
  Addr a;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(&a.b[12], &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.b.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool IsMappedV4(const Addr& a) {
  for (int i = 0; i < 10; ++i)
    if (a.b[i] != 0) return false;
  return a.b[10] == 0xff && a.b[11] == 0xff;
}

bool PrefixEqual(const Addr& x, const Addr& y, int bits) {
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(x.b.data(), y.b.data(), full) != 0) return false;
  // Leaving here also keeps b[16] from being read when bits is 128.
  if (rest == 0) return true;
  // For an IPv4 /20, bits is 116: 14 full bytes and 4 bits, so the mask is 0xf0 and the upper half
  // of byte 14 must agree.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (x.b[full] & mask) == (y.b[full] & mask);
}

bool Matches(const Addr& peer, std::string_view entry) {
  int bits = -1;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto num = entry.substr(slash + 1);
    int v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || p != num.data() + num.size() || num.empty()) return false;
    bits = v;
    entry = entry.substr(0, slash);
  }
  auto net = ParseAddr(entry);
  if (!net) return false;
  if (bits < 0) return net->b == peer.b;
  bool v4 = IsMappedV4(*net) && entry.find(':') == std::string_view::npos;
  if (v4) {
    if (bits > 32) return false;
    bits += 96;
  } else if (bits > 128) {
    return false;
  }
  return PrefixEqual(*net, peer, bits);
}

}  // namespace

bool IsLoopback(std::string_view ip) {
  auto a = ParseAddr(ip);
  if (!a) return false;
  // Mapped addresses go first, because bytes 10 and 11 are 0xff and would fail the ::1 test below.
  if (IsMappedV4(*a)) return a->b[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (a->b[i] != 0) return false;
  return a->b[15] == 1;
}

bool PeerAllowed(std::string_view ip, const std::vector<std::string>& allowed) {
  if (IsLoopback(ip)) return true;
  auto peer = ParseAddr(ip);
  if (!peer) return false;
  for (const auto& e : allowed)
    if (Matches(*peer, e)) return true;
  return false;
}

http::HandlerFunc AllowPeers(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](http::Context& c) {
    if (PeerAllowed(c.RemoteIP(), allowed)) return;
    c.Header("Content-Type", "text/plain; charset=utf-8");
    c.String(403, "forbidden\n");
    // Without this the handlers after this one would still run after the 403.
    c.Abort();
  };
}

}  // namespace middle
