// The application's server-sent-events server: named streams that producers publish to
// without waiting and browsers follow over GET ?stream=<name>.
//
// A stream comes into being when it is created or when a subscriber names it. Events are
// not replayed: a subscriber sees what is published after it joined. When a subscriber
// leaves, its stream goes away and takes every other subscriber with it, unless the stream's
// name begins with "protracted": such a stream goes only with its last subscriber.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace sse {

struct Event {
  std::string ID;
  std::string Data;   // sent unchanged on one "data:" line
  std::string Event;  // the "event:" line, left out when empty
};

struct Options {
  std::size_t BufferSize = 128;  // events a subscriber may have pending; more are dropped
  // Called when a leaving subscriber takes its (not protracted) stream with it.
  std::function<void(std::string_view streamID)> OnUnsubscribe;
};

// The wire form of one event.
std::string Format(const Event& e);

class Server {
 public:
  explicit Server(Options o = {});
  ~Server();  // every subscriber is disconnected
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void CreateStream(const std::string& id);
  // Disconnects the stream's subscribers.
  void RemoveStream(const std::string& id);
  bool StreamExists(const std::string& id) const;
  std::size_t Subscribers(const std::string& id) const;
  // Never waits: an event for a missing stream, or for a subscriber whose buffer is full, is
  // dropped (for that subscriber).
  void Publish(const std::string& id, Event e);

  // GET ?stream=<name>: the answer stays open and carries the stream's events.
  void ServeHTTP(http::Context& c);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace sse
