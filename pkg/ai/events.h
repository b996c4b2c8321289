// The help desk's own event server: one stream per question, every event kept in the
// stream's log and replayed to a subscriber that comes late (from its Last-Event-ID on).
// When a subscriber leaves, its stream goes with it (and its other subscribers); a stream
// that nobody follows goes once it has been quiet for the idle limit, so questions whose
// browser never came do not pile up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace ai {

struct EventsOptions {
  std::size_t QueueSize = 256;       // events a subscriber may have pending; a slower one is dropped
  std::size_t MaxLogEvents = 8192;   // events kept per stream; later ones are dropped
  std::chrono::milliseconds Deadline{std::chrono::seconds(300)};   // a subscriber's connection lasts at most this
  std::chrono::milliseconds IdleLimit{std::chrono::seconds(300)};  // an unsubscribed stream, quiet this long, goes
  std::function<void(std::string_view streamID)> OnUnsubscribe;
};

class Events {
 public:
  explicit Events(EventsOptions o = {});
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  void CreateStream(const std::string& id);
  bool StreamExists(const std::string& id) const;
  std::size_t Streams() const;
  std::size_t Subscribers(const std::string& id) const;
  // Appends to the stream's log (its place there is the id) and hands it to the subscribers;
  // an event for a missing stream is dropped. Never waits.
  void Publish(const std::string& id, std::string data);
  // Removes the unsubscribed streams that have been quiet for the idle limit; the sweep
  // timer calls it, tests may too.
  void Sweep();

  // GET ?stream=<id>, with Last-Event-ID: the answer stays open and carries the events.
  void ServeHTTP(http::Context& c);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace ai
