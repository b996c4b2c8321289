// A bounded queue between threads (Go's buffered channel): senders wait while it is full,
// receivers while it is empty; Close wakes everyone, and receivers drain what is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/pkg/conc/context.h"

namespace conc {

template <class T>
class Chan {
 public:
  // A capacity below 1 counts as 1.
  explicit Chan(std::size_t capacity) : cap_(capacity ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; false when the queue is closed.
  bool Send(T v) { return Send(std::move(v), Context()); }
  // Waits for room or the end of ctx; false when closed or ctx ended first.
  bool Send(T v, const Context& ctx) {
    auto reg = Watch(ctx);
    bool ok;
    {
      std::unique_lock lk(mu_);
      not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
      ok = !closed_ && q_.size() < cap_;
      if (ok) q_.push_back(std::move(v));
    }
    ctx.RemoveOnDone(reg);
    if (ok) not_empty_.notify_one();
    return ok;
  }
  // Puts v only when there is room now.
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // The next item; nullopt once the queue is closed and empty.
  std::optional<T> Recv() { return Recv(Context()); }
  // nullopt also when ctx ends first.
  std::optional<T> Recv(const Context& ctx) {
    auto reg = Watch(ctx);
    std::optional<T> out;
    {
      std::unique_lock lk(mu_);
      not_empty_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.Done(); });
      out = PopLocked();
    }
    ctx.RemoveOnDone(reg);
    if (out) not_full_.notify_one();
    return out;
  }
  // nullopt when nothing came within d.
  std::optional<T> RecvFor(std::chrono::nanoseconds d) {
    std::optional<T> out;
    {
      std::unique_lock lk(mu_);
      not_empty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
      out = PopLocked();
    }
    if (out) not_full_.notify_one();
    return out;
  }
  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      out = PopLocked();
    }
    if (out) not_full_.notify_one();
    return out;
  }

  // Idempotent; items already queued can still be received.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> out(std::move(q_.front()));
    q_.pop_front();
    return out;
  }
  std::uint64_t Watch(const Context& ctx) {
    return ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      not_full_.notify_all();
      not_empty_.notify_all();
    });
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace conc
