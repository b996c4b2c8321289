// The response side of a request. Middlewares may wrap it (capturing writers) and hand the
// wrapper down the chain; every operation of a wrapper that it does not change goes to the
// wrapped writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

#include "platform/http/request.h"

namespace http {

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
  virtual int Status() const = 0;
  // Body bytes written so far; -1 before the header went out.
  virtual std::int64_t Size() const = 0;
  virtual bool Written() const = 0;
  // Pushes what has been written so far to the client (streaming answers).
  virtual void Flush() = 0;
  // The writer that this one wraps; the writer itself when it wraps nothing.
  virtual ResponseWriter& Unwrap() { return *this; }
};

}  // namespace http
