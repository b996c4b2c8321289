// The HTTP/1.x-over-TLS form of a taken answer (internal to the server): the connection
// object stays the owner of its TLS stream and is kept alive by the taker; reads give the
// bytes the server had already decrypted past the request first.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "platform/http/server_impl.h"
#include "platform/http/taken_stream.h"

namespace http {

// Runs f on the loop and waits for its answer (handlers run on their own threads); f runs
// at once when the caller is on the loop already. A loop that drops f answers fallback.
template <class T>
T RunOnLoop(const asio::any_io_executor& ex, bool on_loop, std::function<T()> f, T fallback) {
  if (on_loop) return f();
  struct Answer {
    explicit Answer(T fb) : fallback(std::move(fb)) {}
    std::promise<T> p;
    T fallback;
    bool set = false;
    void Set(T v) {
      if (!set) {
        set = true;
        p.set_value(std::move(v));
      }
    }
    ~Answer() { Set(std::move(fallback)); }
  };
  auto a = std::make_shared<Answer>(std::move(fallback));
  auto fut = a->p.get_future();
  asio::post(ex, [a, f = std::move(f)]() mutable { a->Set(f()); });
  a.reset();
  return fut.get();
}

class H1TlsTakenStream final : public TakenStream {
 public:
  // owner keeps s alive; close ends the connection (runs on the loop).
  H1TlsTakenStream(std::shared_ptr<void> owner, TlsStream& s, std::function<void()> close, std::string rest)
      : owner_(std::move(owner)), s_(s), close_(std::move(close)), rest_(std::move(rest)) {}

  asio::any_io_executor Executor() override { return Sock().get_executor(); }

  asio::awaitable<Result> ReadSome(asio::mutable_buffer b, asio::cancellation_slot sl) override {
    if (off_ < rest_.size()) {
      std::size_t n = asio::buffer_copy(b, asio::buffer(rest_.data() + off_, rest_.size() - off_));
      off_ += n;
      co_return Result{boost::system::error_code(), n};
    }
    Guard g(sl, Sock());
    co_return co_await s_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<Result> WriteSome(std::span<const asio::const_buffer> b, asio::cancellation_slot sl) override {
    Guard g(sl, Sock());
    // The TLS layer makes one record per buffer: small pieces are gathered first.
    std::size_t total = 0;
    for (const auto& x : b) total += x.size();
    if (b.size() <= 1 || total == 0)
      co_return co_await s_.async_write_some(b.empty() ? asio::const_buffer() : b[0], asio::as_tuple(asio::use_awaitable));
    gather_.resize(std::min<std::size_t>(total, 65536));
    std::size_t n = asio::buffer_copy(asio::buffer(gather_), b);
    co_return co_await s_.async_write_some(asio::buffer(gather_.data(), n), asio::as_tuple(asio::use_awaitable));
  }

  void Close() override { asio::dispatch(Executor(), [owner = owner_, close = close_] { close(); }); }

  std::string Local() const override {
    boost::system::error_code ec;
    auto ep = Sock().local_endpoint(ec);
    return ec ? std::string() : Text(ep);
  }
  std::string Remote() const override {
    boost::system::error_code ec;
    auto ep = Sock().remote_endpoint(ec);
    return ec ? std::string() : Text(ep);
  }
  bool RawHead() const override { return true; }

 private:
  // A deadline cancels the TCP socket under the TLS stream, which then fails the operation.
  class Guard {
   public:
    Guard(asio::cancellation_slot sl, tcp::socket& sock) : sl_(sl) {
      if (sl_.is_connected()) sl_.assign([&sock](asio::cancellation_type) {
        boost::system::error_code ec;
        sock.cancel(ec);
      });
    }
    ~Guard() {
      if (sl_.is_connected()) sl_.clear();
    }

   private:
    asio::cancellation_slot sl_;
  };

  tcp::socket& Sock() const { return boost::beast::get_lowest_layer(s_).socket(); }
  static std::string Text(const tcp::endpoint& ep) {
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
  }

  std::shared_ptr<void> owner_;
  TlsStream& s_;
  std::function<void()> close_;
  std::string rest_;
  std::size_t off_ = 0;
  std::vector<char> gather_;
};

}  // namespace http
