// HTTP stream serving: one request for a continuous stream (".flv", ".ts", ".mp4"; each also
// over WebSocket)
// becomes a player session of the stream server on a connection taken over from the HTTP
// server; and the table of media routes put on the plain and TLS engines.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vidadedav/utils/vornikerrors/error.h"

namespace http {
class Router;
class ResponseWriter;
struct Request;
}  // namespace http
namespace httpflv {
class SubSession;
}
namespace httpts {
class SubSession;
}
namespace httpfmp4 {
class SubSession;
}

namespace logic {

// Filled by the manager; an error from a new-session operation refuses the session.
class IHttpServerHandlerObserver {
 public:
  virtual ~IHttpServerHandlerObserver() = default;
  virtual void OnDelHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session) = 0;
  virtual void OnDelHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session) = 0;
  virtual void OnDelHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session) = 0;
  virtual vornikerrors::Error OnNewHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session) = 0;
  virtual vornikerrors::Error OnNewHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session) = 0;
  virtual vornikerrors::Error OnNewHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session) = 0;
};

// Whether the request asks for a WebSocket: the first Connection value contains "Upgrade"
// and the first Upgrade value is exactly "websocket" (both compared case-sensitively).
bool IsWebSocketUpgrade(const http::Request& req);

// Whether a player's request moves its connection to a loop of ours at once (plain HTTP/1.x),
// so its handler never waits and may run on the HTTP loop. TLS and HTTP/2 players keep a
// taken stream on the HTTP connection, which the handler pool sets up.
bool PlayerTakesConnAtOnce(const http::Request& req);

class HttpServerHandler {
 public:
  using ExecutorPicker = std::function<boost::asio::any_io_executor()>;
  // Plain HTTP/1.x sessions run on the loops that pick gives (one per session, round
  // robin); TLS and HTTP/2 ones on the loop of their HTTP connection.
  HttpServerHandler(IHttpServerHandlerObserver* observer, ExecutorPicker pick)
      : observer_(observer), pick_(std::move(pick)) {}

  // Takes the answer over (a plain HTTP/1.x connection, an HTTP/1.x connection over TLS, or
  // one HTTP/2 stream) and returns at once: the session's reads, its end operation and its
  // disposal run on the session's loop, so no handler thread is held for a player's life.
  // The suffix of the last path item (".flv", ".ts", ".mp4", in this order) picks the form;
  // any other gets 404.
  void ServeSubSession(http::ResponseWriter& w, http::Request& req);

 private:
  IHttpServerHandlerObserver* observer_;
  ExecutorPicker pick_;
};

// The media routes of the engines: one handler per engine, method and pattern. Sections
// that share a pattern and a handler share one route; another handler for a taken pattern
// is refused.
class StreamRouteRegistry {
 public:
  using Handler = std::function<void(http::ResponseWriter&, http::Request&)>;
  // kind names the handler ("sub", "hls", "dash"): the same kind is the same handler.
  // onLoop, when given, says which of the route's requests never block and run on the HTTP loop.
  vornikerrors::Error AddHandler(std::string_view method, std::string_view pattern, std::string_view kind,
                                 const Handler& h, http::Router& engine,
                                 std::function<bool(const http::Request&)> onLoop = {});
  size_t Size() const { return routes_.size(); }

 private:
  std::map<std::string, std::string> routes_;
};

}  // namespace logic
