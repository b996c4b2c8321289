// Host statistics: rings of the last 30 samples of processor, memory and network use and the
// disk of a folder, filled by one sampler for the life of the process; GET /stats answers
// the rings at once, the "stats" event stream carries each cycle's newest values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/pkg/orm/time.h"
#include "platform/http/router.h"

namespace sse {
class Server;
}

namespace api::stat {

struct PercentData {
  orm::Time time;
  double use = 0;
};

// A ring of fixed capacity; read back oldest first.
class CircleQueue {
 public:
  explicit CircleQueue(std::uint8_t size = 30) : size_(size), data_(size) {}
  void Push(orm::Time t, double v);
  std::vector<PercentData> Range() const;
  std::optional<PercentData> Last() const;

 private:
  mutable std::shared_mutex mu_;
  std::uint8_t idx_ = 0, size_;
  bool over_ = false;
  std::vector<PercentData> data_;
};

struct Rings {
  CircleQueue cpu, mem, netup, netdown;
  std::atomic<std::uint64_t> used{0}, total{0};  // the disk, bytes
};

// The process's rings.
Rings& Host();

// A ring as JSON: its samples oldest first, null when empty.
nlohmann::json RangeJSON(const CircleQueue& q);

// Samples every 1.2 s or so into Host() and hands each cycle's message to fn; for the life of
// the process, on the timer loop.
void LoadTop(std::string folder, std::function<void(std::string message)> fn);

}  // namespace api::stat

namespace api {

// "stats": the sampler's messages published on the events server.
void StartStatsFeed(std::shared_ptr<sse::Server> events, std::string folder);
// GET /stats behind the given steps.
void RegisterStats(http::RouterGroup& r, std::vector<http::HandlerFunc> auth);

}  // namespace api
