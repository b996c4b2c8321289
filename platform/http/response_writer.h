// The response side of a request. Middlewares may wrap it (capturing writers) and hand the
// wrapper down the chain; every operation of a wrapper that it does not change goes to the
// wrapped writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/http/request.h"

namespace http {

class TakenStream;  // taken_stream.h

// A connection taken over from the server: the socket's descriptor, owned by the taker
// from then on (closed with this value unless released), and the bytes the server had
// already read past the request.
class HijackedConn {
 public:
  HijackedConn() = default;
  HijackedConn(int fd, std::string buffered) : buffered(std::move(buffered)), fd_(fd) {}
  HijackedConn(HijackedConn&& o) noexcept : buffered(std::move(o.buffered)), fd_(std::exchange(o.fd_, -1)) {}
  HijackedConn& operator=(HijackedConn&& o) noexcept;
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;
  ~HijackedConn();

  int Fd() const { return fd_; }
  // Hands the descriptor over; this value no longer closes it.
  int Release() { return std::exchange(fd_, -1); }

  std::string buffered;

 private:
  int fd_ = -1;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response header fields; changes after the header went out have no effect.
  virtual Header& Headers() = 0;
  // Sets the status for the header that the first write (or WriteHeaderNow) sends.
  virtual void WriteHeader(int status) = 0;
  // Sends the header at once (no body yet).
  virtual void WriteHeaderNow() = 0;
  // Appends body bytes; sends the header first when it has not gone out.
  virtual std::expected<std::size_t, std::error_code> Write(std::string_view data) = 0;
  virtual std::expected<std::size_t, std::error_code> WriteString(std::string_view s) = 0;
  // Appends bytes that stay unchanged while keep is held: a connection that can send them
  // from where they are keeps keep instead of a copy. Others copy (Write).
  virtual std::expected<std::size_t, std::error_code> WriteShared(std::string_view data,
                                                                  std::shared_ptr<const void> keep) {
    (void)keep;
    return Write(data);
  }
  // Appends len bytes of the open file fd from offset; keep holds fd open. A plain HTTP/1.x
  // connection sends them with sendfile, others read and copy them.
  virtual std::expected<std::size_t, std::error_code> WriteFile(int fd, std::uint64_t offset, std::uint64_t len,
                                                                std::shared_ptr<const void> keep);
  virtual int Status() const = 0;
  // Body bytes written so far; -1 before the header went out.
  virtual std::int64_t Size() const = 0;
  virtual bool Written() const = 0;
  // Pushes what has been written so far to the client (streaming answers).
  virtual void Flush() = 0;
  // The writer that this one wraps; the writer itself when it wraps nothing.
  virtual ResponseWriter& Unwrap() { return *this; }
  // Takes the connection over (HTTP/1.x over plain TCP, before anything was written): the
  // server then neither answers the request nor touches the socket again. HTTP/2 and TLS
  // connections answer operation_not_supported. Wrappers pass it to the wrapped writer.
  virtual std::expected<HijackedConn, std::error_code> Hijack() {
    if (&Unwrap() != this) return Unwrap().Hijack();
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  // Takes the answer over as a stream of its own where Hijack cannot (HTTP/1.x over TLS,
  // HTTP/2), before anything was written; on HTTP/2 the status and header fields set so
  // far go out at once as the answer's head. Other connections answer
  // operation_not_supported.
  virtual std::expected<std::shared_ptr<TakenStream>, std::error_code> TakeStream() {
    if (&Unwrap() != this) return Unwrap().TakeStream();
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
};

}  // namespace http
