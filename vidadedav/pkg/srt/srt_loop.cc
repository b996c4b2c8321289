/*
 * Runs the handlers of many SRT sockets on a single thread driven by libsrt's epoll. Add stores a
 * handler under its socket, and run looks it up for each event and calls it without holding mu_,
 * so a handler may call Add or Remove itself. The shared pointer taken for the call keeps a
 * handler alive when it is removed while running. The ticker map holds weak pointers to the same
 * handlers, so clearing the handler map ends their ticks too.
 */
#include "vidadedav/pkg/srt/srt_loop.h"

#include <chrono>
#include <vector>

namespace srt {

Loop::Loop() {
  eid_ = srt_epoll_create();
  // An empty set waits instead of failing at once.
  srt_epoll_set(eid_, SRT_EPOLL_ENABLE_EMPTY);
}

Loop::~Loop() {
  Stop();
  srt_epoll_release(eid_);
}

void Loop::Start() {
  if (!th_.joinable()) th_ = std::thread([this] { run(); });
}

void Loop::Stop() {
  stop_.store(true);
  if (th_.joinable()) {
    // The last owner may be a session released by a handler on the loop thread itself.
    if (th_.get_id() == std::this_thread::get_id()) th_.detach();
    else th_.join();
  }
  std::lock_guard lk(mu_);
  handlers_.clear();
}

bool Loop::Add(SRTSOCKET s, int events, Handler h, bool tick) {
  // Stop sets stop_ before it takes this mutex to clear the map, so an Add racing with it either
  // sees the flag or has its handler cleared.
  std::lock_guard lk(mu_);
  if (stop_.load()) return false;
  auto sp = std::make_shared<Handler>(std::move(h));
  handlers_[s] = sp;
  if (tick) tickers_[s] = sp;
  if (srt_epoll_add_usock(eid_, s, &events) == SRT_ERROR) {
    handlers_.erase(s);
    tickers_.erase(s);
    return false;
  }
  return true;
}

void Loop::Modify(SRTSOCKET s, int events) { srt_epoll_update_usock(eid_, s, &events); }

void Loop::Remove(SRTSOCKET s) {
  srt_epoll_remove_usock(eid_, s);
  std::lock_guard lk(mu_);
  handlers_.erase(s);
  tickers_.erase(s);
}

void Loop::run() {
  std::vector<SRT_EPOLL_EVENT> ev(256);
  auto nextTick = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    // The 100 ms limit bounds how long an idle loop takes to notice stop_ or a due tick; a
    // negative result on error just skips the event loop below.
    int n = srt_epoll_uwait(eid_, ev.data(), static_cast<int>(ev.size()), 100);
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Handler> h;
      {
        std::lock_guard lk(mu_);
        auto it = handlers_.find(ev[i].fd);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) (*h)(ev[i].events);
    }
    if (auto now = std::chrono::steady_clock::now(); now >= nextTick) {
      nextTick = now + std::chrono::milliseconds(100);
      std::vector<std::shared_ptr<Handler>> due;
      {
        std::lock_guard lk(mu_);
        for (auto& [s, w] : tickers_)
          if (auto h = w.lock()) due.push_back(std::move(h));
      }
      for (auto& h : due) (*h)(0);
    }
  }
}

std::shared_ptr<Loop> SharedLoop() {
  static std::shared_ptr<Loop> loop = [] {
    auto l = std::make_shared<Loop>();
    l->Start();
    return l;
  }();
  return loop;
}

}  // namespace srt
