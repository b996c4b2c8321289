#include "lib/pkg/web/middleware.h"

#include <thread>

#include "lib/pkg/web/access.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/token.h"
#include "platform/expvar/expvar.h"

namespace web {

struct RateLimiter::Bucket {
  std::mutex mu;
  double tokens;
  std::chrono::steady_clock::time_point last;
};

struct RateLimiter::client {
  Bucket limiter;
  std::chrono::steady_clock::time_point lastSeenAt;
};

RateLimiter::RateLimiter(int burst, double rate, Clock clock) : burst_(burst), rate_(rate), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point RateLimiter::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool RateLimiter::Allow(std::string_view key) {
  auto now = Now();
  std::shared_ptr<client> cl;
  {
    std::lock_guard lk(mu_);
    auto& slot = clients_[std::string(key)];
    if (!slot) {
      slot = std::make_shared<client>();
      slot->limiter.tokens = burst_;
      slot->limiter.last = now;
    }
    slot->lastSeenAt = now;
    cl = slot;
  }
  Bucket& b = cl->limiter;
  std::lock_guard lk(b.mu);
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  if (elapsed > 0) {
    b.tokens = std::min<double>(burst_, b.tokens + elapsed * rate_);
    b.last = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

void RateLimiter::Sweep() {
  auto now = Now();
  std::lock_guard lk(mu_);
  std::erase_if(clients_, [&](const auto& kv) { return now - kv.second->lastSeenAt > std::chrono::seconds(180); });
}

std::size_t RateLimiter::Len() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

std::function<bool(std::string_view)> IPRateLimiter(int burst, double rate) {
  auto lim = std::make_shared<RateLimiter>(burst, rate);
  // The janitor lives for the process, as the limiter does.
  std::thread([weak = std::weak_ptr<RateLimiter>(lim)] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      auto l = weak.lock();
      if (!l) return;
      l->Sweep();
    }
  }).detach();
  return [lim](std::string_view key) { return lim->Allow(key); };
}

http::HandlerFunc Mertics() {
  struct Counters {
    expvar::Int& requests = expvar::NewInt("requests");
    expvar::Int& request = expvar::NewInt("request");
    expvar::Int& responses = expvar::NewInt("responses");
  };
  static Counters* counters = new Counters();
  return [c = counters](http::Context& ctx) {
    c->requests.Add(1);
    c->request.Add(1);
    // A handler that throws unwinds through here on its way to the recovery step.
    struct Done {
      Counters* c;
      ~Done() {
        c->request.Add(-1);
        c->responses.Add(1);
      }
    } done{c};
    ctx.Next();
  };
}

http::HandlerFunc CacheControlMaxAge(int seconds) {
  std::string value = "max-age=" + std::to_string(seconds);
  return [value](http::Context& c) {
    if (c.Method() == "GET") c.Header("Cache-Control", value);
    c.Next();
  };
}

// A Guard, so that the route's rule can be read back from its chain.
http::HandlerFunc AuthLevel(int max) { return Level(max); }

std::string GetBaseURL(const http::Request& r) { return std::string(r.tls ? "https" : "http") + "://" + r.host; }

}  // namespace web
