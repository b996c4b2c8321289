// A time limit on one pending socket operation: cancel runs when the time runs out before the
// owner is gone (everything on one strand).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace gosip {

class Deadline {
 public:
  Deadline(boost::asio::any_io_executor ex, std::chrono::milliseconds limit, std::function<void()> cancel)
      : st_(std::make_shared<State>()), timer_(std::move(ex), limit) {
    timer_.async_wait([st = st_, cancel = std::move(cancel)](boost::system::error_code ec) {
      if (ec || st->done) return;
      st->expired = true;
      cancel();
    });
  }
  ~Deadline() {
    st_->done = true;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool Expired() const { return st_->expired; }

 private:
  struct State {
    bool done = false, expired = false;
  };
  std::shared_ptr<State> st_;
  boost::asio::steady_timer timer_;
};

}  // namespace gosip
