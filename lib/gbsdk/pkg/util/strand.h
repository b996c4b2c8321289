// Running a coroutine on the device server's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace util {

// Runs body (a callable that gives an awaitable) as a coroutine of ex's own, so that every await
// in it resumes on ex; the caller resumes on its own executor with the result. A dispatch to ex
// from a coroutine spawned elsewhere would move it only until its next await.
template <class F>
auto OnStrand(const boost::asio::any_io_executor& ex, F&& body) {
  return boost::asio::co_spawn(ex, std::forward<F>(body), boost::asio::use_awaitable);
}

}  // namespace util
