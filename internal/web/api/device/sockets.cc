#include "internal/web/api/device/sockets.h"

#include "lib/pkg/web/token.h"

namespace api {

std::string LinkBase(const http::Context& c) {
  std::string host(c.Host());
  while (!host.empty() && host.back() == '/') host.pop_back();
  return std::string(c.IsTLS() ? "https" : "http") + "://" + host;
}

std::string SocketBase(const http::Context& c) {
  std::string host(c.Host());
  while (!host.empty() && host.back() == '/') host.pop_back();
  return std::string(c.IsTLS() ? "wss" : "ws") + "://" + host;
}

std::string SocketToken(const http::Context& c, const conf::Bootstrap* bc, std::chrono::seconds lifetime) {
  const std::string secret = bc ? bc->Server.HTTP.JwtSecret : std::string();
  auto token = web::NewToken(web::GetUID(c), static_cast<int>(web::IntValue(c, "groupID")), 0, web::GetUsername(c),
                             secret, web::GetRole(c), static_cast<int>(web::IntValue(c, "level")), lifetime);
  return token.value_or("");
}

wsock::Options TalkSocket() {
  wsock::Options o;
  o.maxMessage = 32 << 10;
  o.dropAfter = 1 << 20;
  return o;
}

wsock::Options RelaySocket() {
  wsock::Options o;
  o.maxMessage = 32 << 10;
  return o;
}

wsock::Options DeviceSocket() {
  wsock::Options o;
  o.maxMessage = 1 << 10;
  o.dropAfter = 64 << 10;
  return o;
}

wsock::Options SignallingSocket() {
  wsock::Options o;
  o.maxMessage = 64 << 10;
  return o;
}

}  // namespace api
