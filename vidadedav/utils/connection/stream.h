// The socket behind a connection, type-erased, so that transports other than a plain socket
// (a TLS stream, one QUIC stream) can be wrapped by the same Connection through NewFromStream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <tuple>

namespace connection {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // A cancellation emitted on the slot (a deadline) must end the operation with an error.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(
      boost::asio::mutable_buffer b, boost::asio::cancellation_slot s) = 0;
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> WriteSome(
      std::span<const boost::asio::const_buffer> b, boost::asio::cancellation_slot s) = 0;
  // A write that never waits: would_block when the socket cannot take bytes now (the default
  // for streams that cannot tell, which then always wait in WriteSome).
  virtual size_t TryWriteSome(std::span<const boost::asio::const_buffer>, boost::system::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  // A wait for bytes to read that holds no buffer and no coroutine (a player's hang-up read):
  // done runs on the stream's executor once TryReadSome may give bytes or the stream failed.
  // Only where CanWaitRead (else the caller reads through ReadSome).
  virtual bool CanWaitRead() const { return false; }
  virtual void AsyncWaitRead(std::function<void(boost::system::error_code)> done) {}
  // A read that never waits: would_block when nothing is there yet.
  virtual size_t TryReadSome(boost::asio::mutable_buffer, boost::system::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  virtual void Close() = 0;
  virtual bool IsTcp() const = 0;
  virtual boost::system::error_code SetRecvBuf(int n) = 0;
  virtual boost::system::error_code SetSendBuf(int n) = 0;
  virtual std::string Local() const = 0;
  virtual std::string Remote() const = 0;
};

}  // namespace connection
