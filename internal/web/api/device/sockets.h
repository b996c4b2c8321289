// What the talk, broadcast and WebRTC sockets of the device API share: their addresses, the
// read bounds of each kind and the completion of their tasks.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "internal/conf/conf.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/wsock/wsock.h"
#include "platform/http/context.h"

namespace api {

// "https" or "http", "://" and the request's Host, without a trailing "/".
std::string LinkBase(const http::Context& c);
// The same with "wss://" or "ws://".
std::string SocketBase(const http::Context& c);

// The short-lived login token of a socket address the caller is handed: the caller's own
// identity and level, so that the address gives no more than the caller has. Empty when it
// cannot be signed.
std::string SocketToken(const http::Context& c, const conf::Bootstrap* bc, std::chrono::seconds lifetime);

// Talk: reads of up to 32 KiB, the rest of a longer message dropped.
wsock::Options TalkSocket();
// A browser's broadcast socket: whole messages of up to 32 KiB, relayed as they are.
wsock::Options RelaySocket();
// A device's broadcast socket: it only receives; what it sends is dropped.
wsock::Options DeviceSocket();
// WebRTC signalling: JSON messages of up to 64 KiB.
wsock::Options SignallingSocket();

// The completion of a socket's task: what escaped it is logged under the name.
inline auto LogEnd(std::string_view name) {
  return [name = std::string(name)](std::exception_ptr e) {
    if (e) slog::Error(name, slog::String("err", conc::ExceptionText(e)));
  };
}

}  // namespace api
