// What every accept loop does when an accept fails: back off and keep accepting, and when
// the process is out of descriptors, spend one of a few kept in reserve to accept and close
// a waiting connection (the peer sees a close instead of a hang in the backlog).
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <utility>

namespace acceptx {

// A listen address "host:port", ":port" (every interface) or "[v6]:port" as an endpoint; a
// host name is resolved once, here. The error text is empty on success.
std::pair<boost::asio::ip::tcp::endpoint, std::string> ResolveListenAddr(const std::string& addr);
// An acceptor listening on addr (reuse_address set; the descriptor reserve topped up).
std::pair<std::unique_ptr<boost::asio::ip::tcp::acceptor>, std::string> OpenAcceptor(
    const boost::asio::any_io_executor& ex, const std::string& addr);
// "ip:port", with an IPv6 address in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// Opens the reserve once per process (a few descriptors on /dev/null); later calls top it up.
void KeepReserve();

// Accepts one waiting connection on listen_fd and closes it, using a reserved descriptor.
// False when the reserve is empty or nothing was waiting.
bool AcceptAndClose(int listen_fd);

// True for errors that mean the acceptor is gone (closed, cancelled): the loop ends.
bool Closed(const boost::asio::ip::tcp::acceptor& a, const boost::system::error_code& ec);

// The wait after a failed accept: 5 ms, doubling up to 1 s; reset by a good accept. The timer
// is made with the loop, not at the descriptor limit.
class Backoff {
 public:
  explicit Backoff(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  // Returns false when the acceptor is gone; otherwise sheds a connection when out of
  // descriptors, waits, and returns true.
  boost::asio::awaitable<bool> Failed(boost::asio::ip::tcp::acceptor& a, boost::system::error_code ec);
  void Succeeded() { delay_ = std::chrono::milliseconds(0); }
  // The wait the last failure chose; the first failure of a run has 5 ms.
  std::chrono::milliseconds Delay() const { return delay_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace acceptx
