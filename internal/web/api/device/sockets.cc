#include "internal/web/api/device/sockets.h"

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
