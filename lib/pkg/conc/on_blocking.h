// Awaiting work that blocks (the database, a call that waits on another loop): it runs on the
// blocking pool and the coroutine resumes on its own executor with the result, or with what
// the work threw.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/pkg/conc/executor.h"

namespace conc {

// f is taken by reference and copied here, outside the awaiting coroutine: GCC 12 may destroy
// a by-value argument of an expression that is awaited twice. Pass a named callable.
template <class G, class F = std::decay_t<G>, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> OnBlocking(G&& g) {
  F f(std::forward<G>(g));
  static_assert(std::is_default_constructible_v<R>, "the result stands in for a failure's");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      [](auto handler, F f) {
        auto ex = boost::asio::get_associated_executor(handler);
        using H = decltype(handler);
        auto job = std::make_shared<std::pair<F, std::optional<H>>>(std::move(f), std::move(handler));
        PostBlocking([job, ex] {
          std::exception_ptr e;
          std::optional<R> r;
          try {
            r.emplace(job->first());
          } catch (...) {
            e = std::current_exception();
          }
          boost::asio::post(ex, [job, e, r = std::move(r)]() mutable {
            std::move (*job->second)(e, r ? std::move(*r) : R{});
          });
        });
      },
      boost::asio::use_awaitable, std::move(f));
}

}  // namespace conc
