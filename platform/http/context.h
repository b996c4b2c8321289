// Per-request context of the router: the handler chain, path parameters, request values
// and the answer helpers.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/http/client_ip.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace http {

class Context;
// The content type that Context::File sends for a file name.
std::string_view MimeByExt(std::string_view path);
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

struct Param {
  std::string key;
  std::string value;
};

class Context {
 public:
  Context(Request& req, ResponseWriter& w) : req_(&req), writer_(&w) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- chain ---
  // Runs the rest of the chain; returns when it is done.
  void Next();
  // Stops the chain after the current handler.
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);
  void AbortWithStatusJSON(int status, const nlohmann::json& body);

  // --- request ---
  Request& Req() { return *req_; }
  const Request& Req() const { return *req_; }
  std::string_view Method() const { return req_->method; }
  std::string_view Path() const { return req_->path; }
  // The route pattern that matched ("/users/:id"); "" when no route matched.
  std::string_view FullPath() const { return full_path_; }
  std::string_view GetHeader(std::string_view name) const { return req_->header.Get(name); }
  // Path parameter of ":name" or "*name"; "" when absent. A "*name" value begins with "/".
  std::string_view Param(std::string_view key) const;
  const std::vector<http::Param>& Params() const { return params_; }
  // Query parameter; "" when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string DefaultQuery(std::string_view key, std::string_view def) const;
  std::vector<std::string> QueryArray(std::string_view key) const;
  const Values& Queries() const;
  const std::string& Body() const { return req_->body; }
  bool BodyTooLarge() const { return req_->body_too_large; }
  // Peer address without port ("127.0.0.1", "::1"), from the connection only.
  std::string_view RemoteIP() const { return req_->remote_ip; }
  std::string_view RemoteAddr() const { return req_->remote_addr; }
  // The client's address: RemoteIP, or what a trusted proxy's forwarding headers name.
  std::string ClientIP() const { return trusted_ ? http::ClientIP(*req_, *trusted_) : req_->remote_ip; }
  // Set by the router; the proxies outlive the request.
  void SetTrustedProxies(const TrustedProxies* t) { trusted_ = t; }
  bool IsTLS() const { return req_->tls; }
  std::string_view Host() const { return req_->host; }
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return req_->deadline; }
  // True once the client is gone or the server is stopping.
  bool Done() const { return req_->done->load(std::memory_order_relaxed); }
  // operation_canceled once Done(), else no error.
  std::error_code Err() const;

  // --- request values ---
  void Set(std::string key, std::any value);
  // Null when absent.
  const std::any* Get(std::string_view key) const;
  // The value, or an empty any when absent.
  std::any Value(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // --- response ---
  ResponseWriter& Writer() { return *writer_; }
  // Replaces the writer for the rest of the chain; the caller keeps it alive.
  void SetWriter(ResponseWriter& w) { writer_ = &w; }
  void Status(int status) { writer_->WriteHeader(status); }
  // Sets a response header; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  // Writes value as the JSON body (Go-style encoding) with the status.
  void JSON(int status, const nlohmann::json& value);
  // Writes already encoded JSON text.
  void JSONText(int status, std::string_view json);
  void Data(int status, std::string_view content_type, std::string_view data);
  void String(int status, std::string_view text);
  void Redirect(int status, std::string_view location);
  // Serves a file from disk (content type by extension, Last-Modified, If-Modified-Since);
  // 404 when it cannot be opened.
  void File(const std::string& path);
  // Serves an open regular file the same way; name gives the content type. The descriptor
  // stays the caller's.
  void FileAt(int fd, const std::string& name);

  // Used by the router.
  void Reset(const HandlersChain* chain, std::string full_path, std::vector<http::Param> params);

 private:
  Request* req_;
  ResponseWriter* writer_;
  const TrustedProxies* trusted_ = nullptr;
  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  std::string full_path_;
  std::vector<http::Param> params_;
  // A request holds a handful of values: a flat list beats a tree.
  std::vector<std::pair<std::string, std::any>> keys_;
  mutable std::optional<Values> query_;
};

}  // namespace http
