/*
 * Wraps the platform HTTP server with a start that runs once, a one-value queue for the error that
 * ended serving, and options applied before the start. The first start call serves on its caller's
 * thread, queues the error and then releases the later callers, which have been waiting. Building
 * a server through New also sets the open-file limit of the whole process.
 */
#include "lib/pkg/server/server.h"

#include <sys/resource.h>

#include <cerrno>

namespace server {

std::optional<http::Error> ErrorQueue::Recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return slot_ || closed_; });
  auto v = std::move(slot_);
  // Moving from an optional leaves it engaged, so without the reset the next receive would return
  // a moved-from error.
  slot_.reset();
  return v;
}

std::optional<http::Error> ErrorQueue::RecvFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return slot_ || closed_; });
  auto v = std::move(slot_);
  slot_.reset();
  return v;
}

std::optional<http::Error> ErrorQueue::TryRecv() {
  std::lock_guard lk(mu_);
  auto v = std::move(slot_);
  slot_.reset();
  return v;
}

bool ErrorQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void ErrorQueue::PutAndClose(http::Error e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    slot_ = std::move(e);
    closed_ = true;
  }
  // Wakes all receivers: one takes the value, and the others must see the close and return
  // nullopt.
  cv_.notify_all();
}

Server::Server(http::Handler handler) {
  http::ServerOptions o;
  o.addr = ":8080";
  o.handler = std::move(handler);
  o.read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  o.h2_idle_timeout = std::chrono::seconds(60);
  server_ = std::make_unique<http::Server>(std::move(o));
}

Server::~Server() {
  server_->Close();
}

template <class F>
void Server::StartOnce(F&& serve) {
  bool first = false;
  // Only the call that wins sets its own first. Serving happens outside call_once, so later
  // callers get past it and wait on finished_ instead.
  std::call_once(once_, [&] {
    first = true;
    std::lock_guard lk(run_mu_);
    started_ = true;
  });
  if (!first) {
    std::unique_lock lk(run_mu_);
    run_cv_.wait(lk, [&] { return finished_; });
    return;
  }
  http::Error err = serve();
  // Queued before finished_ is set, so the error is already there when a waiting caller returns.
  notify_.PutAndClose(std::move(err));
  {
    std::lock_guard lk(run_mu_);
    finished_ = true;
  }
  run_cv_.notify_all();
}

void Server::Start() {
  StartOnce([&] { return server_->ListenAndServe(); });
}

void Server::StartTLS(const std::string& cert_file, const std::string& key_file) {
  StartOnce([&] { return server_->ListenAndServeTLS(cert_file, key_file); });
}

http::Error Server::Shutdown() { return server_->Shutdown(shutdownTimeout_); }

Option Port(std::string_view port) {
  std::string addr = port.find(':') != std::string_view::npos ? std::string(port) : ":" + std::string(port);
  return [addr](Server& s) { s.Platform().addr = addr; };
}

Option ReadTimeout(std::chrono::nanoseconds d) {
  // The cast truncates to whole milliseconds: 1500 us becomes 1 ms.
  return [d](Server& s) { s.Platform().read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(d); };
}

Option WriteTimeout(std::chrono::nanoseconds d) {
  return [d](Server& s) { s.Platform().write_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(d); };
}

std::unique_ptr<Server> New(http::Handler handler, std::vector<Option> opts) {
  auto s = std::make_unique<Server>(std::move(handler));
  (void)Raise(65535);
  // Options run in order after the constructor's defaults, so the last one to write a setting
  // wins.
  for (auto& o : opts)
    if (o) o(*s);
  return s;
}

std::error_code Raise(std::uint64_t n) {
  if (n < 4096) n = 4096;
  // Read first, so that the hard limit is passed back unchanged.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {errno, std::system_category()};
  rl.rlim_cur = static_cast<rlim_t>(n);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace server
