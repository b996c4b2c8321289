// Response writers that capture the body: EtagWriter keeps it all (nothing reaches the
// client until the caller sends it); BufferWriter keeps the first limit bytes of each write
// and passes everything on.
#pragma once

#include <string>

#include "platform/http/response_writer.h"

namespace web {

class ForwardingWriter : public http::ResponseWriter {
 public:
  explicit ForwardingWriter(http::ResponseWriter& w) : w_(&w) {}
  http::Header& Headers() override { return w_->Headers(); }
  void WriteHeader(int status) override { w_->WriteHeader(status); }
  void WriteHeaderNow() override { w_->WriteHeaderNow(); }
  std::expected<std::size_t, std::error_code> Write(std::string_view d) override { return w_->Write(d); }
  std::expected<std::size_t, std::error_code> WriteString(std::string_view s) override { return w_->WriteString(s); }
  int Status() const override { return w_->Status(); }
  std::int64_t Size() const override { return w_->Size(); }
  bool Written() const override { return w_->Written(); }
  void Flush() override { w_->Flush(); }
  http::ResponseWriter& Unwrap() override { return *w_; }

 protected:
  http::ResponseWriter* w_;
};

class EtagWriter final : public ForwardingWriter {
 public:
  using ForwardingWriter::ForwardingWriter;
  // Captured only; always reports all bytes written. The header waits too, so the caller
  // can still answer with another status.
  std::expected<std::size_t, std::error_code> Write(std::string_view d) override {
    body.append(d);
    return d.size();
  }
  std::expected<std::size_t, std::error_code> WriteString(std::string_view s) override { return Write(s); }
  void WriteHeaderNow() override {}
  std::string body;
};

class BufferWriter final : public ForwardingWriter {
 public:
  BufferWriter(http::ResponseWriter& w, int limit) : ForwardingWriter(w), limit(limit) {}
  std::expected<std::size_t, std::error_code> Write(std::string_view d) override {
    body.append(limit > 0 && d.size() > static_cast<std::size_t>(limit) ? d.substr(0, limit) : d);
    return w_->Write(d);
  }
  std::string body;
  int limit;
};

}  // namespace web
