// The talk connection: a UDP socket toward the device's media port, or a TCP listener on a
// port of the configured range that takes the device's one connection; the idle watcher that
// closes a talk no audio source took.
#include "lib/gbsdk/pkg/gosip/talk.h"


#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/gbsdk/pkg/gosip/server_internal.h"
#include "vidadedav/utils/vorniknet/op_deadline.h"

namespace gosip {

using namespace std::chrono_literals;
namespace ip = asio::ip;

namespace {
// Makes a co_await return the error code as part of a tuple instead of throwing, so time-outs and
// closed sockets are handled as ordinary results.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

// Looks at the first three characters only: tcp/rtp/avp passes, RTP/AVP does not. The cast matters
// because toupper is undefined for negative char values.
bool IsTCPProtocol(std::string_view protocol) {
  if (protocol.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(protocol[i])) != "TCP"[i]) return false;
  return true;
}

// The timer serves as a signal: its expiry is never reached, so a wait on it ends only when it is
// cancelled.
Talk::Talk(asio::any_io_executor ex) : ex_(ex), acceptDone_(ex, asio::steady_timer::time_point::max()) {}

// Works on a local acceptor and touches the members only after every step succeeded, so after a
// failure the caller can try another port on the same Talk.
std::expected<uint16_t, Error> Talk::Listen(uint16_t port) {
  ip::tcp::acceptor a(ex_);
  boost::system::error_code ec;
  const ip::tcp::endpoint at(ip::tcp::v4(), port);
  a.open(at.protocol(), ec);
  // Lets the port be bound again while old connections on it are still in TIME_WAIT.
  if (!ec) a.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(1, ec);
  if (ec) return std::unexpected("listen tcp :" + std::to_string(port) + ": " + ec.message());
  listener_.emplace(std::move(a));
  tcp = true;
  localPort_ = port;
  return port;
}

// Connecting a UDP socket sends nothing; it fixes the peer, so Write needs no address, and makes
// the system choose the local port that is returned. Success therefore does not show that the
// device is reachable.
std::expected<uint16_t, Error> Talk::DialUDP(const ip::udp::endpoint& to) {
  ip::udp::socket s(ex_);
  boost::system::error_code ec;
  s.open(to.protocol(), ec);
  if (!ec) s.connect(to, ec);
  if (ec) return std::unexpected("dial udp " + to.address().to_string() + ":" + std::to_string(to.port()) + ": " +
                                 ec.message());
  localPort_ = s.local_endpoint(ec).port();
  udp_.emplace(std::move(s));
  tcp = false;
  return localPort_;
}

asio::awaitable<Result> Talk::tcpAccept(std::chrono::milliseconds limit, std::string allowedIP) {
  // A UDP talk has no connection to wait for, which counts as success.
  if (!listener_) co_return Result{};
  auto self = shared_from_this();
  // Set before the first suspension: GetTalkConn waits while it is true, and Close leaves the
  // listener object in place for the accept that is using it.
  accepting_ = true;
  const std::string where = "accept tcp :" + std::to_string(localPort_);
  Result out;
  {
    // One deadline spans all rounds of the loop, so connections that are turned away do not extend
    // the wait.
    vorniknet::OpDeadline deadline(ex_, limit);
    while (true) {
      ip::tcp::socket s(ex_);
      auto [ec] = co_await listener_->async_accept(s, asio::bind_cancellation_slot(deadline.Slot(), kAwait));
      // Tested before ec, since Close may have run during the wait: the caller then learns that
      // the talk was closed, and a socket accepted at that very moment is dropped.
      if (closed_ || !listener_) {
        out = std::unexpected(where + ": use of closed network connection");
        break;
      }
      if (ec) {
        // A wait cut off by the deadline ends as a cancelled operation; Expired() is what tells it
        // from other failures.
        out = std::unexpected(where + (deadline.Expired() ? std::string(": i/o timeout") : ": " + ec.message()));
        break;
      }
      boost::system::error_code pe;
      auto peer = s.remote_endpoint(pe);
      // the audio is for the device alone: anyone else who connects first is turned away
      if (pe || allowedIP.empty() || peer.address().to_string() != allowedIP) {
        slog::Warn("tcpAccept", "reason", "connection not from the device", "peer", pe ? std::string() : peer.address().to_string(),
                   "device", allowedIP);
        s.close(pe);
        continue;
      }
      // Sends small audio chunks at once instead of collecting them; a failure here is ignored.
      s.set_option(ip::tcp::no_delay(true), pe);
      tcp_.emplace(std::move(s));
      break;
    }
  }
  // one connection is all a talk takes
  if (listener_) {
    boost::system::error_code ig;
    listener_->close(ig);
    listener_.reset();
  }
  // The flag must be down when the waiters resume, because GetTalkConn tests it again and would
  // otherwise go back to waiting.
  accepting_ = false;
  acceptDone_.cancel();
  co_return out;
}

// Returns without waiting when no accept is under way: true for a dialled UDP socket, false for a
// listener on which tcpAccept has not started yet.
asio::awaitable<bool> Talk::GetTalkConn() {
  auto self = shared_from_this();
  while (accepting_ && !closed_) {
    boost::system::error_code ec;
    // The error is swallowed because cancellation is the normal way for this wait to end.
    co_await acceptDone_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !closed_ && (udp_ || tcp_);
}

// The span is not copied, so the caller's buffer must stay valid until this completes. Over TCP a
// second Write must not start before the first has ended, or their bytes could mix.
asio::awaitable<Result> Talk::Write(std::span<const char> data, std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  if (closed_ || (!udp_ && !tcp_)) co_return std::unexpected(std::string("use of closed network connection"));
  boost::system::error_code ec;
  {
    vorniknet::OpDeadline deadline(ex_, limit);
    const auto until = [&] { return asio::bind_cancellation_slot(deadline.Slot(), kAwait); };
    if (udp_) {
      // One send is one datagram, whereas async_write below repeats until the whole chunk is out.
      // A TCP write stopped by the deadline may have sent part of it.
      std::tie(ec, std::ignore) = co_await udp_->async_send(asio::buffer(data.data(), data.size()), until());
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(*tcp_, asio::buffer(data.data(), data.size()), until());
    }
  }
  // Close may have run while the write was suspended; that is reported in the same words as a talk
  // closed beforehand.
  if (closed_) co_return std::unexpected(std::string("use of closed network connection"));
  if (ec) co_return std::unexpected("write: " + ec.message());
  co_return Result{};
}

// Wipes the dialog fields too, so callers must read callID or tag before closing. closed_ is never
// cleared again: a new talk needs a new object. A repeated call finds the sockets gone and changes
// nothing further.
void Talk::Close() {
  tag.clear();
  callID.clear();
  deviceID.clear();
  talking = false;
  withClient = false;
  createdAt = Time{};
  closed_ = true;
  boost::system::error_code ig;
  if (udp_) udp_->close(ig);
  if (tcp_) tcp_->close(ig);
  if (listener_) listener_->close(ig);
  udp_.reset();
  tcp_.reset();
  // an accept under way still holds the listener; it ends with operation_aborted
  if (!accepting_) listener_.reset();
  // Wakes the callers waiting in GetTalkConn, which then return false.
  acceptDone_.cancel();
}

// ---- the device server's side ----

std::shared_ptr<Talk> Server::GetTalk(const std::string& id) {
  // find instead of operator[], so that asking for an unknown id adds no empty entry.
  auto it = talks_.find(id);
  return it == talks_.end() ? nullptr : it->second;
}

void Server::CloseTalk(const std::string& id, const std::shared_ptr<Talk>& t) {
  if (!t) return;
  t->Close();
  // The entry goes only if it still holds this very talk: when a newer one has been stored under
  // the same id, closing the old one leaves it registered.
  if (auto it = talks_.find(id); it != talks_.end() && it->second == t) talks_.erase(it);
}

size_t Server::TalkCount() {
  // The map belongs to the strand, so the count is taken there.
  return onStrand([this] { return talks_.size(); });
}

void Server::closeAllTalks() {
  for (auto& [id, t] : talks_) t->Close();
  talks_.clear();
}

std::expected<uint16_t, Error> Server::setTalkConn(const std::shared_ptr<Talk>& t, const IPC& d,
                                                   const std::string& protocol, const std::string& mediaIP,
                                                   int64_t mediaPort) {
  t->withClient = false;
  if (IsTCPProtocol(protocol)) {
    // the device connects to us ("setup:passive"); one counter walks the range for every use
    const uint32_t size = cfg_->PortEnd > cfg_->PortStart ? cfg_->PortEnd - cfg_->PortStart : 0;
    // PortEnd itself is not used: 30000 to 30010 gives ten ports, the last 30009. An empty or
    // reversed range gives size 0, which skips the loop and with it the division by zero. Each
    // port is tried at most once per call.
    for (uint32_t i = 0; i < size; ++i) {
      // With that range a counter of 13 gives 13 % 10 + 30000 = 30003.
      const uint32_t port = tcpTalkPort_.load() % size + cfg_->PortStart;
      auto r = t->Listen(static_cast<uint16_t>(port));
      if (r) return r;
      // Advances only after a failure; a successful port is tried first again by the next caller,
      // which moves on if it is still taken.
      tcpTalkPort_.fetch_add(1);
      slog::Error("Listen err", "Err", r.error());
    }
    return std::unexpected(std::string("服务端口已用完"));
  }
  // The range check keeps the later cast to 16 bits from changing the port.
  if (mediaIP.empty() || mediaPort <= 0 || mediaPort > 65535)
    return std::unexpected(std::string("设备 SDP 媒体地址异常"));
  // the audio goes to the device's own address, whatever host its SDP names
  std::string ip = RegisteredHost(d);
  if (ip.empty()) return std::unexpected(ErrDeviceOfflineOrUnregistered);
  // A mismatch is only logged and the talk goes on: from the SDP only the port is used.
  if (ip != mediaIP) slog::Warn("setTalkConn", "reason", "SDP address is not the device's", "sdp", mediaIP, "device", ip);
  boost::system::error_code ec;
  auto addr = ip::make_address(ip, ec);
  if (ec) return std::unexpected("dial udp " + ip + ": " + ec.message());
  auto port = t->DialUDP(ip::udp::endpoint(addr, static_cast<uint16_t>(mediaPort)));
  // Starts the idle time that timeoutClose measures.
  if (port) t->createdAt = Now();
  return port;
}

std::string Server::RegisteredHost(const IPC& d) {
  // The separate ip field wins; otherwise the text before the last colon of Source is taken, so
  // host:5060 gives host. Without a colon the result is empty, which setTalkConn reports as an
  // offline device.
  if (!d.device.source.ip.empty()) return d.device.source.ip;
  auto colon = d.device.Source.rfind(':');
  return colon == std::string::npos ? std::string() : d.device.Source.substr(0, colon);
}

// id and t are taken by value because the coroutine outlives the call that started it.
asio::awaitable<void> Server::timeoutClose(std::string id, std::shared_ptr<Talk> t) {
  auto self = shared_from_this();
  while (co_await tick(opts_.talkIdleCheck)) {
    // Must come before the age test, since Close resets createdAt and a closed talk would look
    // very old. Once a client has taken the talk the watch ends for good.
    if (t->Closed() || t->withClient) co_return;
    // Checked once per tick, so closing can come late: a limit of 10 s checked every 3 s closes at
    // about 12 s.
    if (Now() - t->createdAt >= opts_.talkIdle) {
      slog::Info("语音对讲等待客户端连接超时自动关闭", "device_id", id);
      CloseTalk(id, t);
      co_return;
    }
  }
}

}  // namespace gosip
