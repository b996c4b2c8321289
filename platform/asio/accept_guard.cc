#include "platform/asio/accept_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace acceptx {

namespace {
constexpr std::size_t kReserve = 4;

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::vector<int>& Reserve() {
  static std::vector<int> fds;
  return fds;
}
void TopUpLocked() {
  auto& fds = Reserve();
  while (fds.size() < kReserve) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fds.push_back(fd);
  }
}
bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}
}  // namespace

void KeepReserve() {
  std::lock_guard lk(Mu());
  TopUpLocked();
}

bool AcceptAndClose(int listen_fd) {
  std::lock_guard lk(Mu());
  auto& fds = Reserve();
  if (fds.empty()) return false;
  ::close(fds.back());
  fds.pop_back();
  int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c >= 0) ::close(c);
  TopUpLocked();
  return c >= 0;
}

bool Closed(const boost::asio::ip::tcp::acceptor& a, const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor || !a.is_open();
}

boost::asio::awaitable<bool> Backoff::Failed(boost::asio::ip::tcp::acceptor& a, boost::system::error_code ec) {
  if (Closed(a, ec)) co_return false;
  delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
  if (OutOfDescriptors(ec)) AcceptAndClose(a.native_handle());
  timer_.expires_after(delay_);
  co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return a.is_open();
}

std::pair<boost::asio::ip::tcp::endpoint, std::string> ResolveListenAddr(const std::string& addr) {
  using tcp = boost::asio::ip::tcp;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {{}, "listen tcp " + addr + ": missing port in address"};
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || p > 65535) return {{}, "listen tcp " + addr + ": invalid port"};
    p = p * 10 + (c - '0');
  }
  if (port.empty() || p > 65535) return {{}, "listen tcp " + addr + ": invalid port"};
  if (host.empty()) return {tcp::endpoint(tcp::v4(), static_cast<uint16_t>(p)), {}};
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec) return {tcp::endpoint(ip, static_cast<uint16_t>(p)), {}};
  boost::asio::io_context io;
  tcp::resolver r(io);
  auto res = r.resolve(host, port, ec);
  if (ec || res.empty()) return {{}, "listen tcp " + addr + ": " + (ec ? ec.message() : std::string("no address"))};
  return {res.begin()->endpoint(), {}};
}

std::pair<std::unique_ptr<boost::asio::ip::tcp::acceptor>, std::string> OpenAcceptor(
    const boost::asio::any_io_executor& ex, const std::string& addr) {
  using tcp = boost::asio::ip::tcp;
  auto [ep, text] = ResolveListenAddr(addr);
  if (!text.empty()) return {nullptr, text};
  auto a = std::make_unique<tcp::acceptor>(ex);
  boost::system::error_code ec;
  a->open(ep.protocol(), ec);
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, "listen tcp " + addr + ": " + ec.message()};
  KeepReserve();
  return {std::move(a), std::string()};
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

}  // namespace acceptx
