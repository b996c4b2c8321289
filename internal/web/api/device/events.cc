#include "internal/web/api/device/events.h"

#include <memory>

#include "lib/pkg/web/token.h"

namespace api {
namespace {

constexpr std::string_view kStreamRole = "events";
constexpr char kPassed[] = "eventsStreamToken";

// Stream tokens are signed under a key of their own, so that none of them passes the login
// check of any other route.
std::string StreamSecret(const conf::Bootstrap* bc) {
  if (!bc || bc->Server.HTTP.JwtSecret.empty()) return {};
  return bc->Server.HTTP.JwtSecret + "\x1f" "events";
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '_' || ch == '.' || ch == '~';
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string EventURL(const http::Context& c, const conf::Bootstrap* bc, const std::string& base,
                     const std::string& stream) {
  std::string url = base + "/events?stream=" + QueryEscape(stream);
  std::string secret = StreamSecret(bc);
  if (secret.empty()) return url;
  auto token = web::NewToken(web::GetUID(c), 0, 0, stream, secret, std::string(kStreamRole), 0, kStreamTokenLifetime);
  if (token) url += "&token=" + *token;
  return url;
}

std::vector<http::HandlerFunc> EventsAccess(const conf::Bootstrap* bc, std::vector<http::HandlerFunc> chain) {
  std::vector<http::HandlerFunc> out;
  out.push_back([bc](http::Context& c) {
    std::string secret = StreamSecret(bc);
    std::string token = c.Query("token");
    if (secret.empty() || token.empty()) return;
    std::string_view t(token);
    if (t.size() > 7 && (t.substr(0, 7) == "Bearer " || t.substr(0, 7) == "bearer ")) t.remove_prefix(7);
    auto claims = web::ParseToken(t, secret);
    if (!claims || !claims->Valid() || claims->Role != kStreamRole) return;
    if (claims->Username != c.Query("stream")) return;
    c.Set(kPassed, true);
  });
  for (auto& h : chain)
    out.push_back([h = std::move(h)](http::Context& c) {
      if (c.Get(kPassed)) return;
      h(c);
    });
  return out;
}

}  // namespace api
