// An event loop on a thread of its own and a bounded poll, for the SIP tests. Test code only.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>

namespace sip::test {

// Polls until cond holds; generous bound for a loaded machine.
template <class F>
bool WaitFor(F cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

struct Loop {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    th.join();
  }
};

}  // namespace sip::test
