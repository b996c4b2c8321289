// The core's operations are called from blocking tasks (HTTP handlers, the plan tick's pool,
// its own queue tasks); a bridge's coroutine runs to its end on a loop of the calling task.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace media {

template <class T>
T Await(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  // Kept until the coroutine has ended, also while it waits on another executor.
  auto guard = boost::asio::make_work_guard(io);
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e)
      failure = e;
    else
      out.emplace(std::move(v));
    guard.reset();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace media
