#include "platform/http/client_ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses an address into 16 bytes (IPv4 in the first four).
bool ParseIP(std::string_view text, std::array<std::uint8_t, 16>& out, bool& v6) {
  text = Trim(text);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::string s(text);
  out.fill(0);
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

}  // namespace

TrustedProxies TrustedProxies::Parse(const std::vector<std::string>& entries, std::vector<std::string>* bad) {
  TrustedProxies t;
  for (const auto& e : entries) {
    std::string_view text = Trim(e);
    auto slash = text.find('/');
    Net n;
    bool ok = ParseIP(text.substr(0, slash), n.addr, n.v6);
    int max = n.v6 ? 128 : 32;
    n.bits = max;
    if (ok && slash != std::string_view::npos) {
      std::string_view b = text.substr(slash + 1);
      int bits = 0;
      ok = !b.empty() && b.size() <= 3;
      for (char ch : b) {
        if (ch < '0' || ch > '9') ok = false;
        bits = bits * 10 + (ch - '0');
      }
      ok = ok && bits <= max;
      n.bits = bits;
    }
    if (ok) t.nets_.push_back(n);
    else if (bad) bad->push_back(e);
  }
  return t;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  std::array<std::uint8_t, 16> a{};
  bool v6 = false;
  if (nets_.empty() || !ParseIP(ip, a, v6)) return false;
  for (const auto& n : nets_) {
    if (n.v6 != v6) continue;
    int full = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(a.data(), n.addr.data(), full) != 0) continue;
    if (rest && ((a[full] ^ n.addr[full]) & (0xff << (8 - rest)) & 0xff)) continue;
    return true;
  }
  return false;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  std::array<std::uint8_t, 16> a{};
  bool v6 = false;
  if (!ParseIP(text, a, v6)) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, a.data(), buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::string ClientIP(const Request& req, const TrustedProxies& trusted) {
  if (!trusted.Contains(req.remote_ip)) return req.remote_ip;
  std::string_view xff = req.header.Get("X-Forwarded-For");
  if (!xff.empty())
    if (auto ip = CanonicalIP(xff.substr(0, xff.find(',')))) return *ip;
  if (auto ip = CanonicalIP(req.header.Get("X-Real-IP"))) return *ip;
  return req.remote_ip;
}

}  // namespace http
