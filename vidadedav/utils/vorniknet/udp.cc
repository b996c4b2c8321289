/*
 * Opens and binds UDP sockets for asio coroutines and reports failures as Error values instead of
 * exceptions where it can. Wildcard sockets serve both address families, with IPv4 alone as the
 * fallback. The pool scans a port range for one free port or two adjacent ones. A connection reads
 * in a loop or one datagram at a time, and sends to its configured peer or else to the last sender
 * its read loop saw, which a mutex guards.
 */
#include "vidadedav/utils/vorniknet/udp.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "vidadedav/utils/vornikerrors/io.h"
#include "vidadedav/utils/vorniknet/op_deadline.h"

namespace vorniknet {

using boost::system::error_code;
using vornikerrors::Error;
// Makes co_await return the error code and byte count as a tuple, so a socket error does not
// throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const Error ErrVorniknet = Error::New("vorniknet: fxxk");

namespace {
// An empty Error means success. A timeout maps to the shared ErrTimeout, so callers can compare
// against it; other codes keep only their message.
Error FromCode(const error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::timed_out) return vornikerrors::ErrTimeout;
  return Error::New(ec.message());
}

std::pair<std::optional<udp::endpoint>, Error> Resolve(const asio::any_io_executor& ex, const std::string& hostport) {
  // The last colon separates the port, so "[::1]:5000" splits into "[::1]" and "5000".
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return {std::nullopt, Error::New("address " + hostport + ": missing port in address")};
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    // An empty host, as in ":5000", means all interfaces. atoi gives 0 for text such as "abc", so
    // 0 is accepted only when the port is spelled "0".
    int pn = std::atoi(port.c_str());
    if (pn < 0 || pn > 65535 || (pn == 0 && port != "0")) return {std::nullopt, Error::New("address " + hostport + ": invalid port")};
    return {udp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(pn)), Error()};
  }
  udp::resolver r(ex);
  error_code ec;
  // This lookup is synchronous and holds up the calling thread; only the first result is used.
  auto res = r.resolve(host, port, ec);
  if (ec || res.empty()) return {std::nullopt, Error::New("resolve " + hostport + ": " + ec.message())};
  return {res.begin()->endpoint(), Error()};
}

// Each step runs only if the one before succeeded. On failure the returned socket is closed, so
// check the Error before using it.
std::pair<udp::socket, Error> Bind(const asio::any_io_executor& ex, const udp::endpoint& ep) {
  udp::socket s(ex);
  error_code ec;
  s.open(ep.protocol(), ec);
  // Has to come before bind; it lets IPv4 peers reach the IPv6 socket as mapped addresses.
  if (!ec && ep.address().is_v6()) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) {
    error_code ig;
    s.close(ig);
    return {std::move(s), Error::New("listen udp " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " + ec.message())};
  }
  return {std::move(s), Error()};
}
}  // namespace

std::pair<udp::socket, Error> ListenUdpPort(const asio::any_io_executor& ex, uint16_t port) {
  // All interfaces, both families where the host has IPv6; IPv4 alone otherwise.
  auto [s6, err6] = Bind(ex, udp::endpoint(asio::ip::address_v6::any(), port));
  if (!err6) return {std::move(s6), Error()};
  error_code ec;
  // A failed bind alone does not tell a taken port from a host without IPv6; opening an unbound
  // IPv6 socket does.
  udp::socket probe(ex);
  probe.open(udp::v6(), ec);
  if (!ec) return {std::move(s6), err6};  // IPv6 works: the port is taken
  return Bind(ex, udp::endpoint(asio::ip::address_v4::any(), port));
}

namespace {
void SetRecvBuf(udp::socket& s) {
  error_code ec;
  // The result is ignored: if the system refuses the size, the socket keeps the one it had.
  s.set_option(asio::socket_base::receive_buffer_size(kUdpRecvBufSize), ec);
}
}  // namespace

// Tries ports from lastPort_ upwards, wraps after maxPort_ and gives up on returning to the start:
// with a range of 10 to 12 and a start of 11 it tries 11, 12, 10. The lock is held for the whole
// scan.
AvailUdpConnPool::One AvailUdpConnPool::Acquire(const asio::any_io_executor& ex) {
  std::lock_guard lk(mu_);
  uint16_t p = lastPort_;
  do {
    auto [s, err] = ListenUdpPort(ex, p);
    if (!err) {
      // The next search starts after this port, so one just released is not handed out again at
      // once.
      lastPort_ = p == maxPort_ ? minPort_ : static_cast<uint16_t>(p + 1);
      SetRecvBuf(s);
      return One{std::move(s), p, {}};
    }
    p = p == maxPort_ ? minPort_ : static_cast<uint16_t>(p + 1);
  } while (p != lastPort_);
  return One{std::nullopt, 0, ErrVorniknet};
}

AvailUdpConnPool::Two AvailUdpConnPool::Acquire2(const asio::any_io_executor& ex) {
  std::lock_guard lk(mu_);
  // Computed in 32 bits, because a range of 0 to 65535 holds 65536 ports, too many for uint16_t.
  uint32_t range = uint32_t(maxPort_) - minPort_ + 1;
  uint16_t p = lastPort_;
  // Steps of two can jump over lastPort_, so the count of steps also bounds the loop.
  for (uint32_t visited = 0; visited < range;) {
    uint16_t next;
    // The highest port has no upper neighbour in the range and cannot start a pair.
    if (p == maxPort_) {
      next = minPort_;
    } else {
      auto [s1, e1] = ListenUdpPort(ex, p);
      if (e1) {
        next = static_cast<uint16_t>(p + 1);
      } else {
        auto [s2, e2] = ListenUdpPort(ex, static_cast<uint16_t>(p + 1));
        if (!e2) {
          lastPort_ = static_cast<uint16_t>(p + 1) == maxPort_ ? minPort_ : static_cast<uint16_t>(p + 2);
          SetRecvBuf(s1);
          SetRecvBuf(s2);
          return Two{std::move(s1), p, std::move(s2), static_cast<uint16_t>(p + 1), {}};
        }
        error_code ec;
        s1.close(ec);
        // Port p+1 could not be bound, so it cannot start a pair either and both are skipped: with
        // 10 free and 11 taken, the search goes on at 12.
        next = static_cast<uint16_t>(p + 1) == maxPort_ ? minPort_ : static_cast<uint16_t>(p + 2);
      }
    }
    ++visited;
    p = next;
    if (p == lastPort_) break;
  }
  return Two{std::nullopt, 0, std::nullopt, 0, ErrVorniknet};
}

std::pair<std::unique_ptr<UdpConnection>, Error> UdpConnection::New(const asio::any_io_executor& ex,
                                                                    std::initializer_list<ModUdpConnectionOption> opts) {
  std::unique_ptr<UdpConnection> c(new UdpConnection());
  for (auto& f : opts)
    if (f) f(c->option_);
  if (!c->option_.RAddr.empty()) {
    auto [ep, err] = Resolve(ex, c->option_.RAddr);
    if (err) return {nullptr, err};
    c->raddrFromOption_ = ep;
  }
  // A socket supplied in the options is used as it is, and LAddr is then ignored.
  if (!c->option_.Conn) {
    udp::endpoint lep(asio::ip::address_v6::any(), 0);
    if (!c->option_.LAddr.empty()) {
      auto [ep, err] = Resolve(ex, c->option_.LAddr);
      if (err) return {nullptr, err};
      lep = *ep;
    }
    auto [s, err] = Bind(ex, lep);
    // Only the IPv6 wildcard falls back to IPv4; a specific address that fails is reported.
    if (err && lep.address().is_v6() && lep.address().is_unspecified()) {
      std::tie(s, err) = Bind(ex, udp::endpoint(asio::ip::address_v4::any(), lep.port()));
    }
    if (err) return {nullptr, err};
    c->option_.Conn.emplace(std::move(s));
  }
  if (c->option_.MaxReadPacketSize <= 0) c->option_.MaxReadPacketSize = 1500;
  return {std::move(c), Error()};
}

// Runs until a receive fails or the callback returns false, which closes the socket. The span is
// good only during the callback: the shared buffer is overwritten by the next read, and a fresh
// one is freed at the end of its pass.
asio::awaitable<Error> UdpConnection::RunLoop(OnReadUdpPacket cb) {
  size_t size = static_cast<size_t>(option_.MaxReadPacketSize);
  std::vector<uint8_t> shared;
  if (!option_.AllocEachRead) shared.resize(size);
  for (;;) {
    std::vector<uint8_t> fresh;
    std::vector<uint8_t>* buf = &shared;
    if (option_.AllocEachRead) {
      fresh.resize(size);
      buf = &fresh;
    }
    udp::endpoint from;
    auto [ec, n] = co_await option_.Conn->async_receive_from(asio::buffer(*buf), from, kTuple);
    if (!ec) {
      // The lock ends before the callback runs, so the callback can call Write, which takes the
      // same mutex.
      std::lock_guard lk(mu_);
      raddrFromRead_ = from;
    }
    Error err = FromCode(ec);
    // A receive error is passed to the callback too, and then ends the loop whatever the callback
    // returns.
    bool go_on = cb(std::span<const uint8_t>(buf->data(), n), from, err);
    if (err) co_return err;
    if (!go_on) {
      error_code cec;
      option_.Conn->close(cec);
      co_return FromCode(cec);
    }
  }
}

asio::awaitable<UdpConnection::Datagram> UdpConnection::ReadWithTimeout(int64_t ms) {
  std::vector<uint8_t> buf(static_cast<size_t>(option_.MaxReadPacketSize));
  udp::endpoint from;
  // Zero or a negative limit waits without end.
  if (ms <= 0) {
    auto [ec, n] = co_await option_.Conn->async_receive_from(asio::buffer(buf), from, kTuple);
    buf.resize(n);
    co_return Datagram{std::move(buf), from, FromCode(ec)};
  }
  OpDeadline limit(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  auto [ec, n] = co_await option_.Conn->async_receive_from(asio::buffer(buf), from,
                                                            asio::bind_cancellation_slot(limit.Slot(), kTuple));
  // Finish comes first so that it always runs. A cancelled receive becomes a timeout, but a
  // datagram that arrived just as the limit fired is kept, since its error code is clear.
  if (limit.Finish() && ec) ec = asio::error::timed_out;
  buf.resize(n);
  co_return Datagram{std::move(buf), from, FromCode(ec)};
}

Error UdpConnection::Write2Addr(std::span<const uint8_t> b, const udp::endpoint& to) {
  // A plain system send: safe beside the read loop on another thread.
  udp::endpoint dst = to;
  // An IPv6 socket cannot send to a plain IPv4 address, so a.b.c.d is rewritten as ::ffff:a.b.c.d.
  if (option_.Conn->local_endpoint().address().is_v6() && to.address().is_v4())
    dst = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  ssize_t r = ::sendto(option_.Conn->native_handle(), b.data(), b.size(), MSG_NOSIGNAL, dst.data(),
                       static_cast<socklen_t>(dst.size()));
  if (r < 0) return Error::New(std::string("write udp: ") + std::strerror(errno));
  return {};
}

Error UdpConnection::Write(std::span<const uint8_t> b) {
  std::optional<udp::endpoint> to = raddrFromOption_;
  // The configured peer wins. Otherwise the last sender is copied under the lock and used after
  // its release; only RunLoop records one, ReadWithTimeout does not.
  if (!to) {
    std::lock_guard lk(mu_);
    to = raddrFromRead_;
  }
  if (!to) return ErrVorniknet;
  return Write2Addr(b, *to);
}

Error UdpConnection::SetReadBuffer(int bytes) {
  error_code ec;
  option_.Conn->set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  // A refused size also closes the socket, so the connection is finished after an error here.
  if (ec) {
    error_code ig;
    option_.Conn->close(ig);
    return FromCode(ec);
  }
  return {};
}

Error UdpConnection::SetWriteBuffer(int bytes) {
  error_code ec;
  option_.Conn->set_option(asio::socket_base::send_buffer_size(bytes), ec);
  if (ec) {
    error_code ig;
    option_.Conn->close(ig);
    return FromCode(ec);
  }
  return {};
}

// Closing makes a pending receive complete with an error, which also ends a running RunLoop.
Error UdpConnection::Dispose() {
  error_code ec;
  option_.Conn->close(ec);
  return FromCode(ec);
}

// Gives -1 when there is no open socket.
int UdpConnection::NativeHandle() {
  return option_.Conn && option_.Conn->is_open() ? static_cast<int>(option_.Conn->native_handle()) : -1;
}

udp::endpoint UdpConnection::LocalAddr() const {
  error_code ec;
  // On failure, such as a closed socket, this yields a default endpoint with port 0 instead of
  // throwing.
  return option_.Conn->local_endpoint(ec);
}

}  // namespace vorniknet
