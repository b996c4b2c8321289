/*
 * Runs one receiving session for a GB28181 media stream, over UDP, passive TCP or active TCP.
 * Listen opens or records the local endpoint and must come before the loops: RunLoop receives for
 * UDP and passive TCP, while active TCP dials with RunLoopTcpActive and then reads with
 * RunLoopTCP. Every transport ends in FeedPacket, which runs the hook, counts the bytes and gives
 * the packet to the unpacker under feedMu_. Sockets and the UDP peer belong to one strand, the
 * current TCP connection is guarded by connMu, and disposed_ tells suspended loops to stop once
 * dispose has run.
 */
#include "vidadedav/pkg/gb28181/mediaserver/pub_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/asio/accept_guard.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/utils/vornikerrors/io.h"
#include "vidadedav/utils/vorniknet/op_deadline.h"
#include "vidadedav/utils/vorniknet/udp.h"

namespace mediaserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
// Completion errors come back as values to unpack rather than as exceptions, so each loop can
// decide between retrying and ending.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// These are shared error objects, so a caller can recognise the kind of failure even where a more
// detailed text is wrapped around it as the cause.
const Error ErrUnknownNetwork = Error::New("未知的连接协议");
const Error ErrLocalPortNotListen = Error::New("本地端口未监听");
const Error ErrConnectFailed = Error::New("连接失败");
const Error ErrNotTcpActive = Error::New("并非 TCP 主动模式");

// A passive connection that has brought nothing for this long no longer holds the port
// against a newer one (a device that vanished without closing).
constexpr auto kTcpPassiveStale = std::chrono::seconds(5);
constexpr int64_t kTcpReadBufSize = 64 * 1024;

// Built on first use, which keeps it independent of the order in which static objects of other
// translation units are initialised.
vorniklog::Logger& MediaLog() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("gb28181Media");
  return l;
}

namespace {

// One pool for the whole process, so sessions that ask for any free UDP port draw from the same
// range.
vorniknet::AvailUdpConnPool& udpPool() {
  static vorniknet::AvailUdpConnPool p(kPortMin, kPortMax);
  return p;
}

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper has undefined behaviour for negative values, which
  // a plain char can hold for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string errText(const Error& e) { return e ? e.Text() : "<nil>"; }

// A timeout is given ErrTimeout as its cause so callers can tell it from other failures without
// reading the text. A code without an error becomes an empty Error.
Error fromCode(const error_code& ec, const std::string& what) {
  if (!ec) return {};
  if (ec == asio::error::timed_out) return Error::WithCause(what + ": i/o timeout", vornikerrors::ErrTimeout);
  return Error::New(what + ": " + ec.message());
}

// A dual-stack socket reports an IPv4 sender as an IPv4-mapped IPv6 address. Reducing it to plain
// IPv4 lets it compare equal to an expected peer that was given in IPv4 form.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// IPv6 addresses contain colons themselves, so they are bracketed to keep the port readable.
std::string epText(const asio::ip::address& a, uint16_t port) {
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port) : fmt::format("{}:{}", a.to_string(), port);
}

// Twelve bytes is the fixed RTP header, and the top two bits of the first byte hold version 2:
// 0x80 >> 6 is 2 and passes, 0x47 >> 6 is 1 and does not.
bool looksLikeRtp(std::span<const uint8_t> b) { return b.size() >= 12 && (b[0] >> 6) == 2; }

// All interfaces, both families where the host has IPv6.
std::pair<std::optional<tcp::acceptor>, Error> listenTcpPort(const asio::any_io_executor& ex, uint16_t port) {
  error_code ec;
  for (bool v6 : {true, false}) {
    tcp::acceptor a(ex);
    tcp::endpoint ep(v6 ? tcp::endpoint(asio::ip::address_v6::any(), port) : tcp::endpoint(asio::ip::address_v4::any(), port));
    a.open(ep.protocol(), ec);
    if (ec) {
      if (v6) continue;  // no IPv6 on this host
      break;
    }
    // Must be set before bind. With it off, the one IPv6 listener also takes IPv4 connections, so
    // no second acceptor is needed.
    if (v6) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    // Listening is tried only after a good bind, so ec still holds the bind error for the message
    // below when the port is taken.
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      acceptx::KeepReserve();
      return {std::move(a), Error()};
    }
    break;  // the port is taken (IPv6 worked, so IPv4 would fail the same way)
  }
  return {std::nullopt, Error::New(fmt::format("listen tcp :{}: {}", port, ec.message()))};
}

}  // namespace

// State of the transports, kept out of the header. Except for what connMu guards, it is meant for
// the receive strand once a loop is running.
struct PubSession::Net {
  // The timer is built from the strand, so strand has to stay declared before gapTimer: members
  // are initialised in declaration order.
  explicit Net(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))), gapTimer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  // UDP: fires when a gap in the sequence has been waited for long enough (receive strand).
  asio::system_timer gapTimer;
  // True while a wait is pending. It keeps armGapTimer, which runs after every batch, from moving
  // or doubling that wait.
  bool gapTimerArmed = false;
  std::optional<udp::socket> udpConn;
  std::optional<tcp::acceptor> listener;
  std::optional<tcp::endpoint> tcpActiveLocalAddr;

  // Needed because dispose may close the connection from another thread while the accept loop is
  // replacing it.
  std::mutex connMu;  // tcpConn and its last read time
  std::shared_ptr<connection::Connection> tcpConn;
  std::chrono::steady_clock::time_point tcpConnLastRead;

  // The one UDP peer whose datagrams are taken (receive strand only).
  std::optional<asio::ip::address> peerIp;
  uint16_t peerPort = 0;  // 0: any port of peerIp
  // Limits the log to one warning per session; the dropped packets are still counted one by one.
  bool warnedForeign = false;
};

// The name goes to the unpacker only; streamName_ stays empty until WithStreamName sets it.
PubSession::PubSession(std::string streamName, asio::any_io_executor ex)
    : unpacker_(NewPsUnpacker(streamName)),
      net_(std::make_unique<Net>(std::move(ex))),
      sessionStat_(base::NewBasicSessionStat(base::SessionTypePsPub, "")),
      log_(MediaLog()) {
  setLogger(MediaLog().WithPrefix(fmt::format("{}", static_cast<const void*>(this))));
  log_.Infof("[{}] lifecycle new gb28181 PubSession. session={}", UniqueKey(), static_cast<const void*>(this));
}

// Defined here because destroying the unique_ptr to Net needs the complete type, which only this
// file has.
PubSession::~PubSession() = default;

// Sessions have to be owned by a shared_ptr: the loops call shared_from_this, which throws for an
// object created any other way.
std::shared_ptr<PubSession> NewPubSession(std::string streamName, asio::any_io_executor ex) {
  return std::make_shared<PubSession>(std::move(streamName), std::move(ex));
}

// The unpacker holds a logger of its own, so both are replaced together to keep their prefixes the
// same.
void PubSession::setLogger(vorniklog::Logger log) {
  unpacker_->WithLog(log);
  log_ = std::move(log);
}

PubSession& PubSession::WithStreamName(std::string name) {
  streamName_ = std::move(name);
  return *this;
}
PubSession& PubSession::WithOnAvPacket(OnAvPacketFunc onAvPacket) {
  unpacker_->WithOnAvPacket(std::move(onAvPacket));
  return *this;
}
PubSession& PubSession::WithWaitKeyFrame(bool wait) {
  unpacker_->WithWaitKeyFrame(wait);
  return *this;
}
PubSession& PubSession::WithHookReadPacket(OnReadPacket hook) {
  hookOnReadPacket_ = std::move(hook);
  return *this;
}
PubSession& PubSession::WithRelay(OnReadPackets relay) {
  relay_ = std::move(relay);
  return *this;
}
PubSession& PubSession::WithPeerPort(int) { return *this; }
// Fixes the UDP sender in advance, so takeDatagram does not pick the first one that sends RTP.
// Port 0 accepts any port of that address. An unparsable address leaves the choice to the first
// RTP sender. Call it before the loop starts, since the peer is read on the receive strand without
// a lock.
PubSession& PubSession::WithExpectedPeer(std::string ip, uint16_t port) {
  error_code ec;
  auto a = asio::ip::make_address(ip, ec);
  if (ec) {
    log_.Warnf("[{}] invalid expected peer address, ignored. ip={}", UniqueKey(), ip);
    return *this;
  }
  net_->peerIp = plain(a);
  net_->peerPort = port;
  return *this;
}
PubSession& PubSession::WithLogAppPrefix(std::string prefix) {
  setLogger(log_.WithPrefix(std::move(prefix)));
  return *this;
}
PubSession& PubSession::WithLogStreamPrefix(std::string prefix) {
  setLogger(log_.WithPrefix(std::move(prefix)));
  return *this;
}
PubSession& PubSession::WithSnapshotSink(PsUnpacker::SnapshotSink sink) {
  unpacker_->WithSnapshotSink(std::move(sink));
  return *this;
}

std::string PubSession::upperNetwork() const { return upper(network_); }
bool PubSession::IsTCPAvtive() const { return upperNetwork() == "TCPA"; }
void PubSession::SetTest() { unpacker_->SetTest(); }

// ---- opening -------------------------------------------------------------------------------

std::pair<int, Error> PubSession::Listen(int port, std::string network) {
  // Port and network are stored before they are checked; RunLoop later chooses its transport from
  // network_, compared without regard to case, so "tcpa" and "TCPA" are the same mode.
  port_ = port;
  network_ = std::move(network);
  if (port < 0 || port > 65535) return {0, Error::New(fmt::format("invalid port {}", port))};
  auto n = upperNetwork();
  if (n == "UDP") return listenUdp(port);
  if (n == "TCP") return listenTcp(port);
  if (n == "TCPA") return resolveTCPAddr(port);
  return {0, ErrUnknownNetwork};
}

// Port 0 takes a socket that the pool has already bound and returns its real port, or -1 when none
// could be had. A given port is returned as it is, so the caller must look at the error.
std::pair<int, Error> PubSession::listenUdp(int port) {
  asio::any_io_executor ex = net_->strand;
  if (port == 0) {
    auto got = udpPool().Acquire(ex);
    if (got.err) return {-1, got.err};
    net_->udpConn = std::move(got.conn);
    return {got.port, Error()};
  }
  auto [sock, err] = vorniknet::ListenUdpPort(ex, static_cast<uint16_t>(port));
  if (!err) net_->udpConn = std::move(sock);
  return {port, err};
}

std::pair<int, Error> PubSession::listenTcp(int port) {
  asio::any_io_executor ex = net_->strand;
  if (port != 0) {
    auto [a, err] = listenTcpPort(ex, static_cast<uint16_t>(port));
    net_->listener = std::move(a);
    return {port, err};
  }
  Error last;
  // Finds a free port by really listening on each one in turn, so the port found is already held
  // when it is returned. kPortMax itself is not tried. If all fail, the error of the last attempt
  // is reported.
  for (int p = kPortMin; p < kPortMax; ++p) {
    auto [a, err] = listenTcpPort(ex, static_cast<uint16_t>(p));
    if (!err) {
      net_->listener = std::move(a);
      return {p, Error()};
    }
    last = err;
  }
  return {0, last};
}

// Opens nothing: it only records the local port that each dial attempt will bind. With port 0 the
// system picks the port at that bind, and the caller gets 0 back.
std::pair<int, Error> PubSession::resolveTCPAddr(int port) {
  net_->tcpActiveLocalAddr = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
  return {port, Error()};
}

// ---- receiving -----------------------------------------------------------------------------

void PubSession::FeedPacket(std::span<const uint8_t> b) {
  // Held over the hook, the unpacker and the sinks it calls, so packets are handled one at a time
  // and a gap check cannot run in between. A sink must not call FeedPacket on the same session.
  // The hook sees the raw bytes even of a packet that the unpacker then rejects; such a rejection
  // does not end the session.
  std::lock_guard lk(feedMu_);
  if (hookOnReadPacket_) hookOnReadPacket_(b);
  sessionStat_.AddReadBytes(static_cast<int64_t>(b.size()));
  fedPackets_.fetch_add(1, std::memory_order_relaxed);
  (void)unpacker_->FeedRtpPacket(b, relay_);
}

// The loops run on the strand whatever executor the caller is on. In active TCP mode this returns
// at once without an error, because RunLoopTcpActive and RunLoopTCP do the work there.
asio::awaitable<Error> PubSession::RunLoop() {
  auto self = shared_from_this();
  unpacker_->SetNetwork(lower(network_));
  auto n = upperNetwork();
  if (n == "TCP") co_return co_await asio::co_spawn(net_->strand, runLoopTcp(), asio::use_awaitable);
  if (n == "UDP") co_return co_await asio::co_spawn(net_->strand, runLoopUdp(), asio::use_awaitable);
  co_return Error();
}

// Datagrams are taken in batches with recvmmsg once the socket is readable: one wake-up of
// the loop per burst rather than per packet. A datagram longer than 1,500 bytes is cut.
asio::awaitable<Error> PubSession::runLoopUdp() {
  auto self = shared_from_this();
  if (!net_->udpConn) co_return ErrUnknownNetwork;
  Net& net = *net_;
  udp::socket& sock = *net.udpConn;
  constexpr size_t kBatch = 32, kMaxDatagram = 1500;
  // Each message owns a fixed slot, so message 3 starts at byte 4,500. The slots are overwritten
  // by the next batch, and the spans given to takeDatagram are valid only until then.
  std::vector<uint8_t> bufs(kBatch * kMaxDatagram);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs.data() + i * kMaxDatagram, kMaxDatagram};
      // The headers are refilled before every call because the kernel writes into them:
      // msg_namelen, for one, comes back as the length of the sender's address and would limit the
      // next one.
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    // Reading is tried first and the loop waits only when the socket is empty, so a burst is
    // drained without a wait between batches.
    int n = ::recvmmsg(sock.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::New(std::string("read udp: ") + std::strerror(errno));
      auto [ec] = co_await sock.async_wait(udp::socket::wait_read, kTuple);
      if (ec) co_return fromCode(ec, "read udp");  // normally Dispose closed the socket
      continue;
    }
    for (int i = 0; i < n; ++i) {
      udp::endpoint ep;
      // The copied bytes include the address family, and that decides whether address() yields
      // IPv4 or IPv6.
      std::memcpy(ep.data(), &from[size_t(i)], std::min<size_t>(msgs[size_t(i)].msg_hdr.msg_namelen, sizeof(sockaddr_storage)));
      takeDatagram(std::span<const uint8_t>(bufs.data() + size_t(i) * kMaxDatagram, msgs[size_t(i)].msg_len),
                   plain(ep.address()), ep.port());
    }
    // Once per batch is enough: the deadline is asked for after all packets of the batch have had
    // the chance to close the gap.
    armGapTimer();
    // A full batch: let the loop's other sessions run before the next one.
    if (size_t(n) == kBatch) co_await asio::post(net.strand, asio::use_awaitable);
  }
}

void PubSession::takeDatagram(std::span<const uint8_t> b, const asio::ip::address& ip, uint16_t port) {
  Net& net = *net_;
  // Without an expected peer, the first sender of something shaped like RTP is locked in with both
  // address and port. The shape is tested only for this choice; later datagrams are matched by
  // sender alone.
  if (!net.peerIp) {
    if (!looksLikeRtp(b)) return;  // noise does not choose the peer
    net.peerIp = ip;
    net.peerPort = port;
    log_.Infof("[{}] udp peer locked. peer={}", UniqueKey(), epText(ip, port));
  } else if (ip != *net.peerIp || (net.peerPort != 0 && port != net.peerPort)) {
    foreignPackets_.fetch_add(1, std::memory_order_relaxed);
    if (!net.warnedForeign) {
      net.warnedForeign = true;
      log_.Warnf("[{}] drop packet from unexpected peer. peer={}, expected={}", UniqueKey(), epText(ip, port),
                 epText(*net.peerIp, net.peerPort));
    }
    return;
  }
  if (disposed_.load()) return;  // the rest of a batch read before the close
  FeedPacket(b);
}

// Packets waiting behind a gap are passed on once the wait is over, also when no further
// packet comes to trigger it (a camera that pauses or stops).
void PubSession::armGapTimer() {
  Net& net = *net_;
  if (net.gapTimerArmed || disposed_.load()) return;
  std::optional<mock::Time> at;
  {
    // The deadline is unpacker state, so it is read under the feed lock. The lock is released
    // before the timer is set.
    std::lock_guard lk(feedMu_);
    at = unpacker_->GapDeadline();
  }
  if (!at) return;
  net.gapTimerArmed = true;
  // Never a deadline already past: a gap that the check leaves standing would otherwise re-arm
  // at once for ever and keep the strand from receiving.
  net.gapTimer.expires_at(std::max(*at, std::chrono::system_clock::now() + std::chrono::milliseconds(10)));
  // The weak pointer keeps a pending wait from prolonging the life of a session that nobody else
  // holds.
  net.gapTimer.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before any return, cancelled waits included, and before armGapTimer below, which
    // would otherwise see the flag and do nothing.
    self->net_->gapTimerArmed = false;
    if (ec || self->disposed_.load()) return;
    {
      std::lock_guard lk(self->feedMu_);
      self->unpacker_->CheckGap(self->relay_);
    }
    // Passing packets on may leave another gap behind them, with a deadline of its own.
    self->armGapTimer();
  });
}

asio::awaitable<Error> PubSession::runLoopTcp() {
  auto self = shared_from_this();
  if (!net_->listener) co_return ErrUnknownNetwork;
  acceptx::Backoff backoff(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, sock] = co_await net_->listener->async_accept(kTuple);
    if (ec) {
      // Only the listener's close ends the loop; out of descriptors and the like pass.
      bool first = backoff.Delay().count() == 0;
      if (!disposed_.load() && co_await backoff.Failed(*net_->listener, ec)) {
        if (first) log_.Warnf("[{}] accept failed, retrying. err={}", UniqueKey(), ec.message());
        continue;
      }
      Error err = fromCode(ec, "accept tcp");
      log_.Debugf("[{}] stop accept. err={}", UniqueKey(), errText(err));
      co_return err;
    }
    backoff.Succeeded();
    auto conn = connection::New(std::move(sock), {[](connection::Option& o) { o.ReadBufSize = kTcpReadBufSize; }});
    bool refused = false;
    {
      std::lock_guard lk(net_->connMu);
      auto now = std::chrono::steady_clock::now();
      // Example with the 5 s limit: if the current connection delivered a packet 2 s ago, the
      // newcomer is refused; if the last one came 6 s ago, the old connection is closed and
      // replaced. One that is already closed is replaced whatever its age.
      if (net_->tcpConn && !net_->tcpConn->IsClosed() && now - net_->tcpConnLastRead < kTcpPassiveStale) {
        refused = true;
      } else {
        if (net_->tcpConn) {
          log_.Warnf("[{}] tcp conn already exist, close the prev. err={}", UniqueKey(), "<nil>");
          net_->tcpConn->Close();
        }
        net_->tcpConn = conn;
        net_->tcpConnLastRead = now;  // a grace period to send its first packet
        // dispose sets the flag before it takes connMu, and this check follows the store under the
        // same lock. Either dispose finds the new connection or this line sees the flag, so none
        // stays open.
        if (disposed_.load()) conn->Close();
      }
    }
    if (refused) {
      log_.Warnf("[{}] tcp conn already exist and alive, close the new one. remote={}", UniqueKey(), conn->RemoteAddr());
      conn->Close();
      continue;
    }
    setRemoteAddr(conn->RemoteAddr());
    // The reader runs as a separate task so that accepting goes on meanwhile; a device that
    // reconnects could otherwise never replace its dead connection. The self argument keeps the
    // session alive for as long as the reader runs.
    asio::co_spawn(net_->strand, passiveReader(self, conn), [](std::exception_ptr e) { base::RecoverFrom(e); });
  }
}

// RFC 4571 framing: a 16-bit big-endian length before each packet. One buffer is reused;
// the unpacker copies what it keeps.
asio::awaitable<void> PubSession::passiveReader(std::shared_ptr<PubSession> self,
                                                std::shared_ptr<connection::Connection> conn) {
  std::array<uint8_t, 2> lb{};
  std::vector<uint8_t> buf(1500);
  for (;;) {
    auto r = co_await conn->ReadAtLeast(lb, 2);
    // A closed connection still hands out what its read buffer holds, and the sinks' owner
    // (the group) may be gone once the session is disposed.
    if (self->disposed_.load()) co_return;
    if (!r.err) {
      // The bytes 0x05 0xDC give 5 * 256 + 220 = 1,500, which just fits the initial buffer. A
      // longer packet, at most 65,535 bytes, enlarges it for the rest of the connection.
      size_t n = size_t(lb[0]) << 8 | lb[1];
      if (buf.size() < n) buf.resize(n);
      if (n > 0) r = co_await conn->ReadAtLeast(std::span<uint8_t>(buf.data(), n), n);
      if (!r.err) {
        {
          std::lock_guard lk(self->net_->connMu);
          // Only a complete packet counts as activity, not a length alone. The comparison stops
          // the reader of a replaced connection from refreshing the time of its successor.
          if (self->net_->tcpConn == conn) self->net_->tcpConnLastRead = std::chrono::steady_clock::now();
        }
        self->FeedPacket(std::span<const uint8_t>(buf.data(), n));
        continue;
      }
    }
    self->log_.Debugf("[{}] read failed. err={}", self->UniqueKey(), errText(r.err));
    co_return;
  }
}

asio::awaitable<Error> PubSession::RunLoopTcpActive(std::string remoteAddr) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(net_->strand, runLoopTcpActiveOn(std::move(remoteAddr)), asio::use_awaitable);
}

// Makes the outgoing connection and stores it in tcpConn without reading from it. RunLoopTCP has
// to be called afterwards, and fails with ErrConnectFailed if no connection was stored.
asio::awaitable<Error> PubSession::runLoopTcpActiveOn(std::string remoteAddr) {
  auto self = shared_from_this();
  unpacker_->SetNetwork(lower(network_));
  if (upperNetwork() != "TCPA") co_return Error::WithCause(fmt::format("{} 并非 TCP 主动模式", network_), ErrNotTcpActive);
  if (!net_->tcpActiveLocalAddr) co_return ErrLocalPortNotListen;

  auto ex = co_await asio::this_coro::executor;
  // The last colon is the separator, since an IPv6 host has colons of its own; its brackets are
  // removed below because the resolver expects the bare address.
  auto colon = remoteAddr.rfind(':');
  if (colon == std::string::npos) co_return Error::New("dial tcp " + remoteAddr + ": missing port in address");
  std::string host = remoteAddr.substr(0, colon), service = remoteAddr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, service, kTuple);
  if (rec || results.empty()) co_return fromCode(rec ? rec : asio::error::host_not_found, "dial tcp " + remoteAddr);
  // Only the first resolved address is dialled, and every attempt goes to it again.
  tcp::endpoint remote = results.begin()->endpoint();
  // The recorded local address is IPv4. An IPv6 remote needs a local endpoint of its own family,
  // so only the port is kept in that case.
  tcp::endpoint local(remote.address().is_v6() ? tcp::endpoint(asio::ip::address_v6::any(), net_->tcpActiveLocalAddr->port())
                                               : *net_->tcpActiveLocalAddr);

  Error last;
  for (int attempt = 0; attempt < kTcpActiveDialTries; ++attempt) {
    if (disposed_.load()) co_return ErrConnectFailed;
    // Each attempt gets a fresh socket; the failed one is closed before the pause so that the same
    // local port can be bound again.
    tcp::socket sock(ex);
    error_code ec;
    sock.open(remote.protocol(), ec);
    if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) sock.bind(local, ec);
    if (!ec) {
      vorniknet::OpDeadline limit(ex, std::chrono::milliseconds(kTcpActiveDialTimeoutMs));
      std::tie(ec) = co_await sock.async_connect(remote, asio::bind_cancellation_slot(limit.Slot(), kTuple));
      // The limit ends the connect through its cancellation slot, which would show as a cancelled
      // operation, so it is renamed to a timeout. A connect that succeeded just as the limit ran
      // out has no error and stays a success.
      if (limit.Finish() && ec) ec = asio::error::timed_out;
    }
    if (!ec) {
      auto conn = connection::New(std::move(sock), {[](connection::Option& o) { o.ReadBufSize = kTcpReadBufSize; }});
      {
        std::lock_guard lk(net_->connMu);
        net_->tcpConn = conn;
        if (disposed_.load()) conn->Close();
      }
      setRemoteAddr(conn->RemoteAddr());
      co_return Error();
    }
    last = fromCode(ec, fmt::format("dial tcp {}->{}", epText(local.address(), local.port()), remoteAddr));
    error_code ig;
    sock.close(ig);
    asio::steady_timer gap(ex, std::chrono::milliseconds(kTcpActiveRetryGapMs));
    co_await gap.async_wait(kTuple);
  }
  co_return last;
}

asio::awaitable<Error> PubSession::RunLoopTCP() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(net_->strand, runLoopTCPOn(), asio::use_awaitable);
}

asio::awaitable<Error> PubSession::runLoopTCPOn() {
  auto self = shared_from_this();
  std::shared_ptr<connection::Connection> conn;
  {
    std::lock_guard lk(net_->connMu);
    // The shared pointer is copied under the lock and used without it, so reads do not hold up
    // dispose, and the object lives on even if tcpConn changes.
    conn = net_->tcpConn;
  }
  if (!conn) co_return ErrConnectFailed;
  (void)conn->SetReadBuffer(kTcpActiveSocketReadBuf);
  std::array<uint8_t, 2> lb{};
  std::vector<uint8_t> buf(1500);
  for (;;) {
    // Renewed once per packet and not between length and body, so a single deadline covers both
    // reads.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(kTcpActiveReadTimeoutMs));
    auto r = co_await conn->ReadAtLeast(lb, 2);
    if (r.err) co_return Error();  // closed or silent for too long: a quiet end
    size_t n = size_t(lb[0]) << 8 | lb[1];
    if (buf.size() < n) buf.resize(n);
    if (n > 0) {
      r = co_await conn->ReadAtLeast(std::span<uint8_t>(buf.data(), n), n);
      // Unlike a failure while waiting for a length, one inside a body means the packet was cut
      // short, so it is logged and returned as an error.
      if (r.err) {
        log_.Debugf("[{}] read failed. err={}", UniqueKey(), errText(r.err));
        co_return r.err;
      }
    }
    if (disposed_.load()) co_return Error();  // the buffered rest after the close
    FeedPacket(std::span<const uint8_t>(buf.data(), n));
  }
}

// ---- relay map -----------------------------------------------------------------------------

void PubSession::Relay(const std::string& key) {
  // Reserves the key with a null connection if it is new. For a key already present the stored
  // connection is closed, but its entry stays.
  auto [old, loaded] = relayMap_.LoadOrStore(key, nullptr);
  if (loaded && old) old->Close();
}

void PubSession::DeRelay(const std::string& key) {
  auto [old, loaded] = relayMap_.LoadAndDelete(key);
  if (loaded && old) old->Close();
}

// The visitor must accept a null connection, which is what a key holds right after Relay has
// reserved it.
void PubSession::RangeRelay(
    const std::function<bool(const std::string&, const std::shared_ptr<connection::Connection>&)>& visitor) {
  relayMap_.Range([&](const std::string& k, const std::shared_ptr<connection::Connection>& v) { return visitor(k, v); });
}

// ---- statistics ----------------------------------------------------------------------------

int PubSession::GetPacketLossRate() {
  if (!unpacker_) return 0;
  auto w = unpacker_->LossWindow();
  // With fewer than 100 numbers in the window no rate is given, so a few early breaks do not look
  // like heavy loss.
  if (w.size() < 100) return 0;
  int breaks = 0;
  // Counts places where the sequence does not go up by one, not the packets missing there: 7, 8,
  // 12, 13 is one break although three numbers are absent. The result is capped at 90.
  for (size_t i = 1; i < w.size(); ++i)
    if (w[i] != w[i - 1] + 1) ++breaks;
  return std::min(breaks, 90);
}

int64_t PubSession::GetDelayMs() {
  auto t = unpacker_->GetTimes();
  using std::chrono::system_clock;
  // Both times start out as the epoch default. Until each has been set, a difference would be
  // meaningless, so 0 is returned.
  if (t.currentServerTime == system_clock::time_point{} || t.currentKeyFrameServerTime == system_clock::time_point{})
    return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.currentServerTime - t.currentKeyFrameServerTime).count();
}

std::string PubSession::AppName() {
  log_.Debugf("[{}] PubSession.AppName() is not implemented", UniqueKey());
  return "invalid";
}
std::string PubSession::RawQuery() {
  log_.Debugf("[{}] PubSession.RawQuery() is not implemented", UniqueKey());
  return "invalid";
}
std::string PubSession::Url() {
  log_.Debugf("[{}] PubSession.Url() is not implemented", UniqueKey());
  return "invalid";
}
// The record is written on the receive strand (the peer's address) and by the group's tick,
// and read by the API: one lock for all of it.
void PubSession::setRemoteAddr(std::string addr) {
  std::lock_guard lk(statMu_);
  sessionStat_.SetRemoteAddr(std::move(addr));
}
base::StatSession PubSession::GetStat() {
  std::lock_guard lk(statMu_);
  return sessionStat_.GetStat();
}
std::pair<bool, bool> PubSession::IsAlive() {
  // Test mode reports the session as alive in both directions without looking at the byte
  // counters.
  if (unpacker_->IsTest()) return {true, true};
  std::lock_guard lk(statMu_);
  return sessionStat_.IsAlive();
}
// The unique key stands in until WithStreamName has given a name.
std::string PubSession::StreamName() { return streamName_.empty() ? UniqueKey() : streamName_; }
std::string PubSession::UniqueKey() { return sessionStat_.UniqueKey(); }
void PubSession::UpdateStat(uint32_t intervalSec) {
  std::lock_guard lk(statMu_);
  sessionStat_.UpdateStat(intervalSec);
}

// ---- ending --------------------------------------------------------------------------------

Error PubSession::Dispose() { return dispose(Error()); }

// Only the first call does the work; later ones return at once without an error and do not wait
// for the first to finish.
Error PubSession::dispose(Error cause) {
  bool first = false;
  std::call_once(disposeOnce_, [&] { first = true; });
  if (!first) return {};
  // Set before anything is closed, so a loop woken by the close already finds the flag and ends
  // instead of retrying.
  disposed_.store(true);
  log_.Infof("[{}] lifecycle dispose gb28181 PubSession. err={}", UniqueKey(), errText(cause));

  // The listener and the UDP socket belong to the receive strand; the connection wrapper
  // closes from any thread.
  auto closeOnStrand = [](Net& net) {
    error_code ec;
    if (net.listener) net.listener->close(ec);
    if (net.udpConn) net.udpConn->close(ec);
    net.gapTimer.cancel();
  };
  // The captured pointer keeps the session alive until the strand has closed the sockets. Without
  // a shared owner left there is nothing to capture, so they are closed directly.
  if (auto self = weak_from_this().lock()) {
    asio::dispatch(net_->strand, [self, closeOnStrand] { closeOnStrand(*self->net_); });
  } else {
    closeOnStrand(*net_);
  }
  {
    std::lock_guard lk(net_->connMu);
    if (net_->tcpConn) net_->tcpConn->Close();
  }

  // Keys are gathered first and deleted after the walk, so the map is not changed while Range is
  // going through it. Entries with a null connection are left in place.
  std::vector<std::string> closed;
  relayMap_.Range([&](const std::string& k, const std::shared_ptr<connection::Connection>& v) {
    if (v) {
      v->Close();
      closed.push_back(k);
    }
    return true;
  });
  for (auto& k : closed) relayMap_.Delete(k);

  // A feeder may be inside the unpacker (even this very task, through the packet sink): the
  // counters are then left unlogged rather than waited for.
  std::unique_lock lk(feedMu_, std::try_to_lock);
  // Runs only if no packet is being fed at this moment, because the unpacker must not be torn down
  // under a running FeedPacket or CheckGap.
  if (lk.owns_lock()) unpacker_->Dispose();
  return {};
}

}  // namespace mediaserver
