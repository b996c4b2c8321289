// The core's operations are called from blocking tasks (HTTP handlers, the plan tick's pool,
// its own queue tasks); a bridge's coroutine runs to its end on a loop of the calling task.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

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

// Runs the awaitables together on one loop until every one has ended; their results in the
// order they ended.
template <class T>
std::vector<T> AwaitAll(std::vector<boost::asio::awaitable<T>> as) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<T> out;
  std::exception_ptr failure;
  size_t left = as.size();
  if (left == 0) return out;
  for (auto& a : as)
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      if (e && !failure)
        failure = e;
      else if (!e)
        out.push_back(std::move(v));
      if (--left == 0) guard.reset();
    });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace media
