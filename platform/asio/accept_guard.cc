#include "platform/asio/accept_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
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

}  // namespace acceptx
