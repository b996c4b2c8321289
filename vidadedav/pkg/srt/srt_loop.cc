#include "vidadedav/pkg/srt/srt_loop.h"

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

bool Loop::Add(SRTSOCKET s, int events, Handler h) {
  std::lock_guard lk(mu_);
  if (stop_.load()) return false;
  handlers_[s] = std::make_shared<Handler>(std::move(h));
  if (srt_epoll_add_usock(eid_, s, &events) == SRT_ERROR) {
    handlers_.erase(s);
    return false;
  }
  return true;
}

void Loop::Modify(SRTSOCKET s, int events) { srt_epoll_update_usock(eid_, s, &events); }

void Loop::Remove(SRTSOCKET s) {
  srt_epoll_remove_usock(eid_, s);
  std::lock_guard lk(mu_);
  handlers_.erase(s);
}

void Loop::run() {
  std::vector<SRT_EPOLL_EVENT> ev(256);
  while (!stop_.load()) {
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
  }
}

}  // namespace srt
