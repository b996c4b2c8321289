#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/deferred.h"
#include "platform/http/response_writer.h"

namespace http {

// Keeps the answer in memory: the server's writer (the connection's loop sends it when the
// handler returns) and a recorder for tests. Where the connection can stream, Flush hands
// what has been written so far to the connection and waits until it is sent.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    if (!Written() && s > 0) status = s;
  }
  void WriteHeaderNow() override {
    if (size < 0) size = 0;
  }
  std::expected<std::size_t, std::error_code> Write(std::string_view d) override {
    WriteHeaderNow();
    Materialize();
    body.append(d);
    size += static_cast<std::int64_t>(d.size());
    return d.size();
  }
  std::expected<std::size_t, std::error_code> WriteString(std::string_view s) override { return Write(s); }
  // Kept as it is when it is the whole body so far and the connection sends it from there.
  std::expected<std::size_t, std::error_code> WriteShared(std::string_view d, std::shared_ptr<const void> keep) override {
    if (!direct_body || size > 0 || streaming || !keep) return Write(d);
    WriteHeaderNow();
    shared = d;
    shared_keep = std::move(keep);
    size = static_cast<std::int64_t>(d.size());
    return d.size();
  }
  std::expected<std::size_t, std::error_code> WriteFile(int fd, std::uint64_t offset, std::uint64_t len,
                                                        std::shared_ptr<const void> keep) override;
  int Status() const override { return status; }
  std::int64_t Size() const override { return size; }
  bool Written() const override { return size >= 0; }
  void Flush() override {
    Materialize();
    if (on_flush && !on_flush(*this)) failed = true;
  }

  // The body's length, wherever it is held.
  std::uint64_t BodySize() const {
    if (file) return file->len;
    if (shared_keep) return shared.size();
    return body.size();
  }
  // The body in memory (empty for a file body).
  std::string_view BodyView() const { return shared_keep ? shared : std::string_view(body); }
  // Copies a shared or file body into body (for a later write that appends to it).
  void Materialize();
  std::expected<HijackedConn, std::error_code> Hijack() override {
    if (!on_hijack) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    if (hijacked || streaming) return std::unexpected(std::make_error_code(std::errc::already_connected));
    auto r = on_hijack();
    if (r) hijacked = true;
    return r;
  }

  std::expected<std::shared_ptr<TakenStream>, std::error_code> TakeStream() override {
    if (!on_take_stream) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    if (hijacked || streaming) return std::unexpected(std::make_error_code(std::errc::already_connected));
    auto r = on_take_stream(*this);
    if (r) hijacked = true;
    return r;
  }

  Header header;
  int status = 200;
  std::int64_t size = -1;
  std::string body;
  // Set by a connection that sends a shared body or a file as it is (plain HTTP/1.x): then a
  // whole body given by WriteShared or WriteFile is held here instead of copied into body.
  bool direct_body = false;
  std::string_view shared;
  std::shared_ptr<const void> shared_keep;
  struct FileBody {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::shared_ptr<const void> keep;
  };
  std::shared_ptr<const FileBody> file;
  bool close_after = false;  // the handler failed: close the connection after the answer
  // Set by a connection that streams: sends the header (first time) and body, clears body;
  // false when the client is gone.
  std::function<bool(BufferedWriter&)> on_flush;
  bool streaming = false;  // the header went out through a Flush
  bool failed = false;     // a Flush could not be sent
  // Set by a connection that can be taken over; hijacked once it was.
  std::function<std::expected<HijackedConn, std::error_code>()> on_hijack;
  bool hijacked = false;
  // Set by a connection whose answer can be taken over as a stream (TLS, HTTP/2).
  std::function<std::expected<std::shared_ptr<TakenStream>, std::error_code>(BufferedWriter&)> on_take_stream;
  // Set by a connection that can wait for an answer given after the handler returned.
  std::function<DeferredAnswer()> on_defer;
};

}  // namespace http
