// The application's server-sent-events server: named streams that producers publish to
// without waiting and browsers follow over GET ?stream=<name>.
//
// A stream comes into being when it is created or when a subscriber names it, and lives while
// it has subscribers; a subscriber that leaves takes only itself away. Events published while
// a stream has nobody listening are kept for a short while (a bounded count, a bounded age)
// and handed to the next subscriber, so a browser that opens the stream just after the
// server's answer (a diagnosis run, a download's last event with its link) misses nothing.
// A stream without subscribers and without news for that while is dropped.
#pragma once

#include <chrono>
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
  // Events kept for the next subscriber of a stream nobody follows, and for how long.
  std::size_t ReplayEvents = 32;
  std::chrono::milliseconds ReplayFor{std::chrono::seconds(60)};
  // A subscriber's connection ends after this (its event source connects again); zero: never.
  std::chrono::milliseconds MaxLifetime{std::chrono::hours(1)};
  // A write that makes no progress for this long ends the subscriber; zero: no limit.
  std::chrono::milliseconds WriteStall{std::chrono::seconds(60)};
  // Called when a stream's last subscriber has left.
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
  std::size_t Streams() const;
  // Never waits: an event for a missing stream, or for a subscriber whose buffer is full, is
  // dropped (for that subscriber); one for a stream nobody follows is kept for the next.
  void Publish(const std::string& id, Event e);
  // Drops the streams nobody followed or fed for the replay time (also done on every create
  // and join).
  void Sweep();

  // GET ?stream=<name>: the answer stays open and carries the stream's events. The caller
  // has checked who asks.
  void ServeHTTP(http::Context& c);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace sse
