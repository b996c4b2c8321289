// One HTTP listener of the application: HTTP/1.1 with cleartext HTTP/2 next to it (or TLS
// with ALPN), fixed time-outs, a raised open-file limit, a start that happens at most once,
// a queue that reports why serving ended, and a shutdown with a deadline.
//
//   auto s = server::New(router.AsHandler(), {server::Port("10000")});
//   std::thread t([&] { s->Start(); });
//   ... if (auto e = s->Notify().Recv()) log(e->Text());
//   s->Shutdown();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/http/server.h"

namespace server {

// A queue of errors with room for one; closed after its one value.
class ErrorQueue {
 public:
  // Blocks until a value arrives (returned) or the queue is closed empty (nullopt).
  std::optional<http::Error> Recv();
  // As Recv, but gives up after timeout (nullopt; check Closed()).
  std::optional<http::Error> RecvFor(std::chrono::milliseconds timeout);
  std::optional<http::Error> TryRecv();
  bool Closed() const;

  // Used by the server: puts e without blocking (the one slot is free) and closes.
  void PutAndClose(http::Error e);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<http::Error> slot_;
  bool closed_ = false;
};

class Server;
using Option = std::function<void(Server&)>;

class Server {
 public:
  explicit Server(http::Handler handler);
  ~Server();

  // Serves plain HTTP; blocks until serving ends, then reports the error on Notify.
  // A second call (or one after StartTLS) serves nothing and waits for the first to end.
  void Start();
  void StartTLS(const std::string& cert_file, const std::string& key_file);
  ErrorQueue& Notify() { return notify_; }
  // Stops accepting and waits up to 3 s for requests under way.
  http::Error Shutdown();

  // The platform server's settings (options write here).
  http::ServerOptions& Platform() { return server_->Options(); }
  // The bound port once serving (0 before).
  std::uint16_t BoundPort() const { return server_->Port(); }

 private:
  template <class F>
  void StartOnce(F&& serve);

  std::unique_ptr<http::Server> server_;
  ErrorQueue notify_;
  std::chrono::milliseconds shutdownTimeout_{std::chrono::seconds(3)};
  std::once_flag once_;
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool started_ = false;
  bool finished_ = false;
};

// Listen address: the text itself when it holds ":", else ":" followed by it.
Option Port(std::string_view port);
Option ReadTimeout(std::chrono::nanoseconds d);
Option WriteTimeout(std::chrono::nanoseconds d);

std::unique_ptr<Server> New(http::Handler handler, std::vector<Option> opts = {});

// Raises the soft open-file limit to n (at least 4096); the hard limit stays.
std::error_code Raise(std::uint64_t n);

}  // namespace server
