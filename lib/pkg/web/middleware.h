// Small steps of the handler chains: rate limiting, request counters, cache lifetime,
// privilege gate, and the base address of a request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/context.h"

namespace web {

// Token buckets per key. Entries idle for more than 180 s are dropped by Sweep.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimiter(int burst, double rate, Clock clock = nullptr);
  // Takes one token of key's bucket when one is there now.
  bool Allow(std::string_view key);
  // Drops entries not seen for more than 180 s (the janitor calls it every 30 s).
  void Sweep();
  std::size_t Len() const;

 private:
  struct Bucket;
  struct client;
  std::chrono::steady_clock::time_point Now() const;
  int burst_;
  double rate_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<client>> clients_;
};

// allow(key) over a limiter whose janitor runs for the life of the process.
std::function<bool(std::string_view)> IPRateLimiter(int burst, double rate);

// Counts "requests", "request" (in progress) and "responses" as process variables.
http::HandlerFunc Mertics();
// GET requests get "Cache-Control: max-age=<seconds>".
http::HandlerFunc CacheControlMaxAge(int seconds);
// Lets requests whose "level" is not 0 and at most max through; else Fail with "权限不足".
http::HandlerFunc AuthLevel(int max);
// "https" or "http", "://", then the Host as the client sent it.
std::string GetBaseURL(const http::Request& r);
inline std::string GetBaseURL(const http::Context& c) { return GetBaseURL(c.Req()); }

}  // namespace web
