#include "platform/http/server.h"

namespace http {

namespace {
class Cat : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::server_closed: return "http: Server closed";
      case Errc::deadline_exceeded: return "context deadline exceeded";
      case Errc::tls_config: return "tls: configuration failed";
    }
    return "http: error";
  }
};
}  // namespace

const std::error_category& Category() {
  static Cat c;
  return c;
}
bool IsServerClosed(const Error& e) { return e.code() == make_error_code(Errc::server_closed); }

struct Server::Impl {};
Server::Server(ServerOptions opts) : opts_(std::move(opts)) {}
Server::~Server() = default;
Error Server::Listen() { return {make_error_code(Errc::server_closed), "http: Server closed"}; }
Error Server::ListenTLS(const std::string&, const std::string&) { return Listen(); }
Error Server::Serve() { return Listen(); }
Error Server::ListenAndServe() { return Listen(); }
Error Server::ListenAndServeTLS(const std::string&, const std::string&) { return Listen(); }
Error Server::Shutdown(std::chrono::milliseconds) { return {}; }
void Server::Close() {}
std::uint16_t Server::Port() const { return 0; }

}  // namespace http
