// HTTP server: HTTP/1.1 (keep-alive), cleartext HTTP/2 (prior knowledge and Upgrade: h2c)
// on the same port, and HTTP/2 or HTTP/1.1 over TLS chosen by ALPN.
// See router.h for the thread rule of handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace http {

using Handler = std::function<void(Request&, ResponseWriter&)>;

// An error value with the text the operator sees ("http: Server closed").
class Error {
 public:
  Error() = default;
  Error(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}
  explicit operator bool() const { return static_cast<bool>(code_); }
  std::error_code code() const { return code_; }
  const std::string& Text() const { return text_; }

 private:
  std::error_code code_;
  std::string text_;
};

// Error codes of the server itself.
enum class Errc { server_closed = 1, deadline_exceeded, tls_config };
const std::error_category& Category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }
bool IsServerClosed(const Error& e);

struct ServerOptions {
  std::string addr = ":8080";  // "host:port", ":port" (all interfaces) or "[::1]:port"
  Handler handler;
  // Whole request (header and body) must arrive within this; also the keep-alive idle
  // limit of HTTP/1.1. Zero: none.
  std::chrono::milliseconds read_timeout{0};
  // The whole request head (and the TLS handshake, and a keep-alive connection's wait for its
  // next request) must arrive within this, so a client sending a byte now and then cannot
  // hold a connection. Zero: none.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(20)};
  // From the end of the request to the end of the answer. Zero: none.
  std::chrono::milliseconds write_timeout{0};
  // HTTP/2 connections without any open stream close after this.
  std::chrono::milliseconds h2_idle_timeout{std::chrono::seconds(60)};
  std::size_t max_header_bytes = 1 << 20;
  // Larger bodies are not read: the request reaches the handler with body_too_large set
  // and the connection closes after the answer.
  std::size_t max_body_bytes = 32 << 20;
  // Connections open at once from one peer address; more are accepted and closed. Zero: no cap.
  // Generous: a video wall or a proxy opens many players from one host.
  std::size_t max_conns_per_peer = 512;
  int loops = 1;              // event-loop threads
  int handler_threads = 256;  // most handler threads at once (a base of one per core serves; more only while handlers block); 0: handlers run on the loop
  // With a pool: the requests for which this answers true run their handler on the connection's
  // loop (handlers that never block; Router::OnLoopCheck); it is called on the loop and must
  // be cheap. Empty: every request on the pool.
  std::function<bool(const Request&)> on_loop = nullptr;
  bool h2c = true;            // cleartext HTTP/2 next to HTTP/1.1
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ServerOptions& Options() { return opts_; }

  // Binds the listen address (port 0 picks a free one). Plain or TLS (cert and key in PEM files).
  Error Listen();
  Error ListenTLS(const std::string& cert_file, const std::string& key_file);
  // Serves until Shutdown or Close; returns the "http: Server closed" error then.
  Error Serve();
  Error ListenAndServe();
  Error ListenAndServeTLS(const std::string& cert_file, const std::string& key_file);
  // Stops accepting, closes idle connections, waits for requests under way up to timeout,
  // then closes what is left. Returns the deadline error when the time ran out.
  Error Shutdown(std::chrono::milliseconds timeout);
  // Closes everything at once.
  void Close();
  // The bound port; 0 before Listen.
  std::uint16_t Port() const;

  // Runs fn once on each event loop while the server serves (not at all otherwise); fn must
  // not block.
  void PostEachLoop(const std::function<void()>& fn);

  struct Impl;

 private:
  ServerOptions opts_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http

template <>
struct std::is_error_code_enum<http::Errc> : std::true_type {};
