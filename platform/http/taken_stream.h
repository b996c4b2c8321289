// An answer whose body runs for as long as its taker writes (a media player), over a
// transport that cannot be handed over as a descriptor: HTTP/1.x over TLS, or one HTTP/2
// stream. The taker reads and writes through this object on its executor; the server keeps
// framing and encryption.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <tuple>

namespace http {

class TakenStream {
 public:
  using Result = std::tuple<boost::system::error_code, std::size_t>;
  virtual ~TakenStream() = default;
  virtual boost::asio::any_io_executor Executor() = 0;
  // A cancellation emitted on the slot (a deadline) ends the operation with an error. Reads
  // give the client's bytes (HTTP/1.x: whatever came after the request, and WebSocket
  // frames); on HTTP/2 a read only ends, with eof, when the client resets the stream or the
  // connection ends.
  virtual boost::asio::awaitable<Result> ReadSome(boost::asio::mutable_buffer b, boost::asio::cancellation_slot s) = 0;
  virtual boost::asio::awaitable<Result> WriteSome(std::span<const boost::asio::const_buffer> b,
                                                   boost::asio::cancellation_slot s) = 0;
  // From any thread: ends the answer (HTTP/2: the stream ends after what was written).
  virtual void Close() = 0;
  virtual std::string Local() const = 0;
  virtual std::string Remote() const = 0;
  // True where the taker writes the HTTP/1.x answer head (or the WebSocket upgrade reply)
  // itself; false where the server sent the head, from the writer's status and header
  // fields, when the stream was taken (HTTP/2).
  virtual bool RawHead() const = 0;
};

}  // namespace http
