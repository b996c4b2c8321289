// Channels for per-connection signalling that hold no memory while empty. Asio's channels keep
// their buffered messages in a std::deque, which allocates a block and its map as it is made
// (about 600 bytes); a connection and its player writer have four such channels, idle nearly
// always. Here the deque is made on the first message and given back once drained.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace connection {

template <class T>
class LazyDeque {
 public:
  std::size_t size() const { return d_ ? d_->size() : 0; }
  bool empty() const { return size() == 0; }
  void push_back(T&& v) { get().push_back(std::move(v)); }
  void push_back(const T& v) { get().push_back(v); }
  T& front() { return d_->front(); }
  T& back() { return d_->back(); }
  const T& back() const { return d_->back(); }
  void pop_front() {
    d_->pop_front();
    if (d_->empty()) d_.reset();
  }
  void clear() { d_.reset(); }

 private:
  std::deque<T>& get() {
    if (!d_) d_ = std::make_unique<std::deque<T>>();
    return *d_;
  }
  std::unique_ptr<std::deque<T>> d_;
};

template <class... Signatures>
struct LeanChannelTraits : boost::asio::experimental::channel_traits<Signatures...> {
  template <class... NewSignatures>
  struct rebind {
    using other = LeanChannelTraits<NewSignatures...>;
  };
  template <class Element>
  struct container {
    using type = LazyDeque<Element>;
  };
};

template <class... Signatures>
using LeanChannel =
    boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor, LeanChannelTraits<>, Signatures...>;

}  // namespace connection
