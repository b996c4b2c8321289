// A time limit on one pending asio operation: when the time runs out first, the operation is
// cancelled through the slot it was started with.
//
// The timer's handler can already be queued when the operation completes, and by the time it
// runs the operation's socket may be gone. So Finish() marks the operation done and drops the
// slot's cancellation handler (it points into the socket); a late handler then does nothing.
// The handler and Finish() run on one strand: the operation's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace vorniknet {

class OpDeadline {
 public:
  OpDeadline(boost::asio::any_io_executor ex, boost::asio::steady_timer::time_point at)
      : st_(std::make_shared<State>(std::move(ex))) {
    st_->timer.expires_at(at);
    st_->timer.async_wait([st = st_](boost::system::error_code ec) {
      if (ec || st->done) return;
      st->fired = true;
      st->sig.emit(boost::asio::cancellation_type::terminal);
    });
  }
  OpDeadline(boost::asio::any_io_executor ex, boost::asio::steady_timer::duration limit)
      : OpDeadline(std::move(ex), boost::asio::steady_timer::clock_type::now() + limit) {}
  ~OpDeadline() { Finish(); }
  OpDeadline(const OpDeadline&) = delete;
  OpDeadline& operator=(const OpDeadline&) = delete;

  // For each operation in turn, when one limit covers several.
  boost::asio::cancellation_slot Slot() { return st_->sig.slot(); }
  bool Expired() const { return st_->fired; }

  // Call once the operation has completed; true when the time ran out and cancelled it.
  bool Finish() {
    if (!st_->done) {
      st_->done = true;
      st_->sig.slot().clear();
      st_->timer.cancel();
    }
    return st_->fired;
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal sig;
    bool fired = false, done = false;
  };
  std::shared_ptr<State> st_;
};

}  // namespace vorniknet
