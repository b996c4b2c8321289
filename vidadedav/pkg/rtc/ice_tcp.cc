#include "vidadedav/pkg/rtc/ice_tcp.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>

#include "vidadedav/pkg/rtc/peer_connection.h"
#include "vidadedav/pkg/rtc/server.h"
#include "vidadedav/pkg/rtc/stun.h"

namespace rtc {

namespace asio = boost::asio;

IceTcpConn::IceTcpConn(asio::ip::tcp::socket s, std::weak_ptr<Server> server)
    : socket_(std::move(s)), server_(std::move(server)), deadline_(socket_.get_executor()) {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = Endpoint(ep.address(), ep.port());
  fd_ = socket_.native_handle();
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (auto srv = server_.lock()) srv->tcpConns_++;
}

IceTcpConn::~IceTcpConn() {
  if (socket_.is_open())
    if (auto srv = server_.lock()) srv->tcpConns_--;
}

void IceTcpConn::Start(std::chrono::milliseconds limit) {
  deadline_.expires_after(limit);
  deadline_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (ec || !self) return;
    std::unique_lock lk(self->mu_);
    bool bound = !self->pc_.expired();
    lk.unlock();
    if (!bound) self->closeNow(false);
  });
  read();
}

void IceTcpConn::read() {
  auto room = framer_.Space();
  socket_.async_read_some(asio::buffer(room.data(), room.size()),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                            if (ec) return self->closeNow(true);
                            if (!self->framer_.Commit(n)) return self->closeNow(true);
                            while (auto f = self->framer_.Next()) {
                              self->onFrame(*f);
                              if (!self->socket_.is_open()) return;
                            }
                            self->read();
                          });
}

void IceTcpConn::onFrame(std::span<const uint8_t> f) {
  std::shared_ptr<PeerConnection> pc;
  if (LooksLikeStun(f)) {
    auto m = ParseStun(f);
    if (!m) return;
    if (auto srv = server_.lock()) pc = srv->ByUfrag(LocalUfragOf(*m));
  } else {
    std::lock_guard lk(mu_);
    pc = pc_.lock();
  }
  // DTLS or media before a check passed here: not a peer of ours.
  if (!pc && !LooksLikeStun(f)) return closeNow(false);
  if (pc) pc->Deliver(std::vector<uint8_t>(f.begin(), f.end()), IcePath{remote_, shared_from_this()});
}

void IceTcpConn::Bind(std::weak_ptr<PeerConnection> pc) {
  std::lock_guard lk(mu_);
  pc_ = std::move(pc);
}

void IceTcpConn::Send(std::span<const std::span<const uint8_t>> datagrams) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  size_t total = 0;
  for (const auto& d : datagrams) total += 2 + d.size();
  if (out_.size() - outOff_ + total > kMaxQueued) return;
  size_t sent = 0;
  if (outOff_ == out_.size() && !waiting_) {
    // Nothing queued: straight to the kernel, the length fields beside the datagrams.
    constexpr size_t kMaxIov = 128;
    iovec iov[kMaxIov];
    uint8_t lens[kMaxIov / 2][2];
    size_t n = 0;
    for (const auto& d : datagrams) {
      if (n + 2 > kMaxIov) break;  // the rest is queued below
      uint8_t* len = lens[n / 2];
      len[0] = static_cast<uint8_t>(d.size() >> 8);
      len[1] = static_cast<uint8_t>(d.size());
      iov[n] = {len, 2};
      iov[n + 1] = {const_cast<uint8_t*>(d.data()), d.size()};
      n += 2;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t r = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      closed_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(true); });
      return;
    }
    sent = r > 0 ? static_cast<size_t>(r) : 0;
    if (sent == total) return;
  }
  // What the kernel did not take waits in order.
  size_t skip = sent;
  for (const auto& d : datagrams) {
    uint8_t len[2] = {static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
    for (std::span<const uint8_t> part : {std::span<const uint8_t>(len, 2), d}) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      out_.insert(out_.end(), part.begin() + static_cast<long>(skip), part.end());
      skip = 0;
    }
  }
  if (!waiting_) {
    waiting_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->waitWritable(); });
  }
}

void IceTcpConn::waitWritable() {
  if (!socket_.is_open()) return;
  socket_.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return self->closeNow(true);
    std::unique_lock lk(self->mu_);
    self->flushLocked();
    if (self->closed_) {
      lk.unlock();
      return self->closeNow(true);
    }
    if (self->outOff_ < self->out_.size()) {
      lk.unlock();
      return self->waitWritable();
    }
    self->waiting_ = false;
  });
}

void IceTcpConn::flushLocked() {
  while (outOff_ < out_.size()) {
    ssize_t r = ::send(fd_, out_.data() + outOff_, out_.size() - outOff_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
      return;
    }
    outOff_ += static_cast<size_t>(r);
  }
  // Drained: a burst's queue is not kept.
  out_.clear();
  outOff_ = 0;
  if (out_.capacity() > 64 * 1024) out_.shrink_to_fit();
}

void IceTcpConn::Close() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(false); });
}

void IceTcpConn::closeNow(bool tell) {
  std::weak_ptr<PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    if (!socket_.is_open()) return;
    closed_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
    deadline_.cancel();
    pc = pc_;
  }
  if (auto srv = server_.lock()) srv->tcpConns_--;
  if (!tell) return;
  if (auto p = pc.lock()) p->PathClosed(IcePath{remote_, shared_from_this()});
}

}  // namespace rtc
