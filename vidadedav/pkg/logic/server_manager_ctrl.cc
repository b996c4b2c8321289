// The manager's control operations behind the control API: relay pulls and pushes, kicks,
// GB28181 inputs (also TCP active), cascade RTP relays, dumps, record switches and the
// storage settings.
#include "vidadedav/pkg/logic/server_manager_ctrl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lib/pkg/system/system.h"
#include "vidadedav/pkg/httpapi/api/api.h"
#include "vidadedav/pkg/httpapi/api/storage_folder.h"
#include "vidadedav/pkg/base/dump_file.h"
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/base/snap_cache.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/gb28181/mediaserver/pub_session.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"
#include "vidadedav/pkg/rtmp/server_session.h"

namespace logic {

namespace fs = std::filesystem;
using vornikerrors::Error;

namespace {

// Bounds the connect phase of a UDP or TCP relay dial, during which the RelayRTP caller is
// blocked.
constexpr auto kRelayDialLimit = std::chrono::seconds(5);
constexpr auto kTcpaAcceptLimit = std::chrono::seconds(30);
// Serves as both the poll timeout and the pause when descriptors run out, so an accept task looks
// at the stop flag about every 100 ms. CtrlState::Stop waits for that, so a larger step makes
// shutdown slower.
constexpr auto kTaskPollStep = std::chrono::milliseconds(100);

base::ApiRespBasic Resp(int64_t code, std::string desp) { return {.ErrorCode = code, .Desp = std::move(desp)}; }
base::ApiRespBasic Succ() { return Resp(0, "succ"); }
base::ApiRespBasic GroupNotFound() { return Resp(1001, "group not found"); }
base::ApiRespBasic SessionNotFound() { return Resp(1003, "session not found"); }

// The error number is passed in rather than read from errno here, because a caller that closes its
// socket first would otherwise risk reporting the error of the close.
std::string SysErr(const std::string& op, const std::string& net, const std::string& addr, int e) {
  return fmt::format("{} {} {}: {}", op, net, addr, std::strerror(e));
}

// Anything that is not AF_INET6 is read as an IPv4 address, so only those two families may be
// passed in.
std::string AddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    // A dual-stack socket reports an IPv4 peer as a mapped address. The text then starts with the
    // seven characters "::ffff:", which are skipped so that the peer shows in plain dotted form.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return fmt::format("{}:{}", ip + 7, ntohs(a->sin6_port));
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a->sin_port));
}

// Accepts decimal digits only, and the whole string must be consumed: "80a" stops at the "a" and
// fails, "65536" parses but is out of range, and an empty string or a service name gives a parse
// error.
bool ValidPort(const std::string& port) {
  int v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return ec == std::errc() && p == port.data() + port.size() && v >= 1 && v <= 65535;
}


// Listens on TCP port on all addresses (both families where the host has them).
std::pair<int, Error> ListenAll(int64_t port) {
  // The range is checked on the 64-bit value because the cast to uint16_t below would wrap: 65616
  // would otherwise listen on port 80.
  if (port < 0 || port > 65535) return {-1, Error::New(fmt::format("listen tcp :{}: invalid port", port))};
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    // On success the caller owns the returned non-blocking descriptor and has to close it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0) return {fd, {}};
    // The error is saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    // Only a missing address family leads on to the IPv4 attempt. Other errors, such as a port
    // already in use, are reported at once, since listening on IPv4 alone would hide them.
    if (e != EAFNOSUPPORT) return {-1, Error::New(SysErr("listen", "tcp", fmt::format(":{}", port), e))};
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Error::New(SysErr("listen", "tcp", fmt::format(":{}", port), errno))};
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, Error::New(SysErr("listen", "tcp", fmt::format(":{}", port), e))};
  }
  return {fd, {}};
}

// The one accept of a TCPA relay: the superior has until the deadline to connect.
void AcceptOneRelay(std::shared_ptr<CtrlState> st, int lfd, std::weak_ptr<Group> wg, std::string callId) {
  // Takes ownership of lfd and closes it on every way out of the loop, so the port is freed after
  // one connection, a timeout or a stop. The group is held weakly, so a relay still waiting for
  // its superior does not keep an ended stream alive.
  const auto deadline = std::chrono::steady_clock::now() + kTcpaAcceptLimit;
  std::string err;
  int cfd = -1;
  sockaddr_storage peer{};
  while (cfd < 0) {
    if (st->stop.load()) {
      err = "use of closed network connection";
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      err = "i/o timeout";
      break;
    }
    pollfd p{lfd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(kTaskPollStep.count()));
    if (n < 0 && errno != EINTR) {
      err = std::strerror(errno);
      break;
    }
    // Covers both a timeout and an interrupted poll; the next round checks the stop flag and the
    // deadline again.
    if (n <= 0) continue;
    socklen_t len = sizeof peer;
    cfd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // A successful accept also passes through here and leaves by the loop condition. The listed
    // errors mean that this connection went away or the call was interrupted, so the wait goes on
    // under the same deadline.
    if (cfd >= 0 || errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    // With no descriptor free the connection stays in the backlog and poll reports it again
    // immediately, so without the pause below this loop would spin.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The superior's connection waits in the backlog until a descriptor is free or time is up.
      std::this_thread::sleep_for(kTaskPollStep);
      continue;
    }
    err = std::strerror(errno);
    break;
  }
  ::close(lfd);
  if (cfd < 0) {
    base::Log().Errorf("conn, err[{}] := l.Accept()", err);
    return;
  }
  // From here the connection object owns cfd, and its destructor closes it on the paths that do
  // not hand it to the group.
  auto conn = std::make_shared<SocketRelayConn>(cfd, true, AddrText(reinterpret_cast<sockaddr*>(&peer)));
  auto g = wg.lock();
  if (!g) return;  // the group ended meanwhile: conn closes with its last reference
  if (auto e = g->AddRTPHook(callId, conn)) {
    base::Log().Warnf("[{}] tcpa relay refused. err={}", g->UniqueKey(), e.Text());
    conn->Close();
  }
}

// Both pointers are taken by value so that the coroutine frame keeps the group and the session
// alive until the read loop has ended and the session is removed from its group.
boost::asio::awaitable<void> TcpActiveReader(std::shared_ptr<Group> g, std::shared_ptr<mediaserver::PubSession> s) {
  Error err = co_await s->RunLoopTCP();
  base::Log().Debugf("[{}] [{}] ps PubSession run loop exit, err={}", g->UniqueKey(), s->UniqueKey(), ErrText(err));
  g->DelPsPubSession(s);
}

}  // namespace

// ---------------------------------------------------------------- helpers

void CtrlState::Stop() {
  // The flag is set before the lock is taken, and Go tests it under that lock. A task is therefore
  // either counted before the wait looks at running, or refused; none can start after Stop has
  // returned.
  stop.store(true);
  std::unique_lock lk(tasksMu);
  tasksCv.wait(lk, [&] { return running == 0; });
}

// Returns false once Stop has begun, and then fn is not run, so the caller must release whatever
// fn would have taken over. The task captures a bare this; AcceptOneRelay's closure holds a shared
// pointer to the state, which keeps it alive meanwhile.
bool CtrlState::Go(std::function<void()> fn) {
  {
    std::lock_guard lk(tasksMu);
    if (stop.load()) return false;
    ++running;
  }
  // A blocking-pool task, not a thread: the accept polls and ends within its own deadline.
  base::GoSafe([this, fn = std::move(fn)] {
    base::RunSafe(fn);
    std::lock_guard lk(tasksMu);
    // The notification is sent with the lock held, so Stop cannot return, and its caller cannot go
    // on to drop the state, while the condition variable is still in use here.
    if (--running == 0) tasksCv.notify_all();
  });
  return true;
}

// Splits at the last colon: "cam:554" gives "cam" and "554". A host that itself contains colons
// needs brackets: "[a:b]:80" gives "a:b" and "80", while "a:b:80" is refused. An empty host or
// port passes here, as in ":80" or "cam:", and is left for DialRelay to refuse.
std::pair<std::string, std::string> SplitHostPort(const std::string& hp, Error& err) {
  auto fail = [&](const char* why) {
    err = Error::New(fmt::format("address {}: {}", hp, why));
    return std::pair<std::string, std::string>{};
  };
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The bracket must be followed directly by the last colon. In "[a:b]:80:90" the bracket is at
    // index 4 and the last colon at 8, so the address has too many colons.
    if (end + 1 != colon) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string::npos || hp.find_first_of("[]", colon) != std::string::npos)
    return fail("unexpected '[' or ']' in address");
  err = {};
  return {host, hp.substr(colon + 1)};
}

SocketRelayConn::SocketRelayConn(int fd, bool tcp, std::string remote) : fd_(fd), tcp_(tcp), remote_(std::move(remote)) {}
SocketRelayConn::~SocketRelayConn() { Close(); }

// May be called repeatedly and from several threads: the first call sets fd_ to -1 under the lock,
// and later calls, including the destructor's, return early. Without that mark a second close
// could hit a descriptor number already reused elsewhere.
void SocketRelayConn::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
  pending_.clear();
  pendingOff_ = 0;
}

// The caller must hold mu_. A full socket buffer and an error both end the loop and leave the
// unsent bytes queued, so the next WritePacket tries again.
void SocketRelayConn::flushLocked() {
  while (pendingOff_ < pending_.size()) {
    ssize_t n = ::send(fd_, pending_.data() + pendingOff_, pending_.size() - pendingOff_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    pendingOff_ += static_cast<size_t>(n);
  }
  if (pendingOff_ == pending_.size()) {
    pending_.clear();
    pendingOff_ = 0;
  } else if (pendingOff_ > pending_.size() / 2) {
    // The sent front is cut off only once it exceeds half of the buffer, which limits how often
    // bytes are moved. With 1000 bytes queued, 400 sent leaves the buffer as it is, while 600 sent
    // shrinks it to the remaining 400.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOff_));
    pendingOff_ = 0;
  }
}

void SocketRelayConn::WritePacket(std::span<const uint8_t> prefix, std::span<const uint8_t> pkt) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  // A datagram keeps its own boundaries, so the prefix is left out and nothing is queued: a packet
  // the socket cannot take now is lost.
  if (!tcp_) {
    (void)::send(fd_, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  const size_t total = prefix.size() + pkt.size();
  // Older bytes must leave first. If some remain after this, the new packet may only be queued
  // behind them, since sending it directly would put it in the middle of an earlier one.
  flushLocked();
  size_t sent = 0;
  if (pending_.empty()) {
    // sendmsg only reads from these buffers; the const_cast is there because iovec has no const
    // pointer.
    iovec iov[2] = {{const_cast<uint8_t*>(prefix.data()), prefix.size()}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;  // broken: ignored
    // A socket that would block counts as zero bytes sent, so the whole packet is queued below.
    sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent == total) return;
  } else if (pending_.size() - pendingOff_ + total > kMaxPending) {
    return;  // the superior is too slow: this packet is dropped whole
  }
  // What is left of this packet must follow, or the framing breaks.
  auto append = [&](std::span<const uint8_t> b, size_t skip) {
    if (skip < b.size()) pending_.insert(pending_.end(), b.begin() + static_cast<std::ptrdiff_t>(skip), b.end());
  };
  // Only the unsent tail is queued. With a 2-byte prefix and a 1400-byte packet, 1 byte sent
  // queues the second prefix byte and the full packet; 500 bytes sent queues no prefix and skips
  // 498 bytes of the packet.
  append(prefix, sent);
  append(pkt, sent > prefix.size() ? sent - prefix.size() : 0);
}

std::pair<std::shared_ptr<SocketRelayConn>, Error> DialRelay(const std::string& network, const std::string& host,
                                                             const std::string& port, std::chrono::milliseconds limit) {
  // Any network other than "tcp" is dialled as UDP, so callers must check the name beforehand.
  const bool tcp = network == "tcp";
  const std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  // Only a host and a port: no scheme, path or service name can steer the dial.
  if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos || !ValidPort(port))
    return {nullptr, Error::New(fmt::format("dial {} {}: invalid address", network, addr))};
  // The family stays unspecified, so the lookup may return both IPv6 and IPv4 addresses, which are
  // tried in the order given.
  addrinfo hints{};
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return {nullptr, Error::New(fmt::format("dial {} {}: lookup {}: {}", network, addr, host, ::gai_strerror(rc)))};
  std::string last = "no address";
  // The deadline starts after the name lookup and is shared by all addresses. With a limit of 5 s,
  // a first address that fails after 3 s leaves 2 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // For UDP this only fixes the peer for later sends and completes at once, so success does not
    // show that anyone is listening there.
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // Writability alone does not mean connected: a refused connect also wakes the poll, and
      // SO_ERROR tells the two apart. The result is put back into errno so that the failure path
      // below handles immediate and delayed errors alike.
      if (n <= 0) {
        soerr = ETIMEDOUT;
      } else {
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      }
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc == 0) {
      // The peer text is built before the list is freed, because ai points into it.
      std::string remote = AddrText(ai->ai_addr);
      ::freeaddrinfo(res);
      return {std::make_shared<SocketRelayConn>(fd, tcp, std::move(remote)), {}};
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return {nullptr, Error::New(fmt::format("dial {} {}: connect: {}", network, addr, last))};
}

// ---------------------------------------------------------------- relay pull, push, kick

base::ApiCtrlStartRelayPullResp ServerManager::CtrlStartRelayPull(const base::ApiCtrlStartRelayPullReq& info) {
  base::ApiCtrlStartRelayPullResp r;
  std::string name = info.StreamName;
  if (name.empty()) {
    auto parsed = base::ParseUrl(info.Url, 0);
    if (parsed.err) {
      r.ApiRespBasic = Resp(2001, parsed.err.Text());
      return r;
    }
    name = parsed.ctx.LastItemOfPath;
  }
  base::ApiCtrlStartRelayPullReq req = info;
  // StartPull never sees 0 from here: a request with 0 milliseconds is passed on as -1, and other
  // values go through unchanged.
  if (req.AutoStopPullAfterNoOutMs == 0) req.AutoStopPullAfterNoOutMs = -1;
  std::shared_ptr<Group> g;
  {
    // The manager's lock covers only finding or creating the group. StartPull runs after it is
    // released, so starting a pull does not hold up other users of the group table.
    std::lock_guard lk(impl_->mutex);
    g = impl_->getOrCreateGroupLocked("", name).first;
  }
  auto [sessionId, err] = g->StartPull(req);
  if (err) {
    base::Log().Errorf("start relay pull failed. url={}, err={}", rtmp::RedactUrl(info.Url), err.Text());
    r.ApiRespBasic = Resp(2001, err.Text());
    return r;
  }
  r.ApiRespBasic = Succ();
  r.Data.StreamName = name;
  r.Data.SessionId = sessionId;
  return r;
}

base::ApiCtrlStopRelayPullResp ServerManager::CtrlStopRelayPull(const std::string& streamName) {
  base::ApiCtrlStopRelayPullResp r;
  auto g = impl_->getGroup("", streamName);
  if (!g) {
    r.ApiRespBasic = GroupNotFound();
    return r;
  }
  std::string id = g->StopPull();
  // An empty id means the group had no pull to stop, which is answered as 1003, distinct from 1001
  // for an unknown stream.
  if (id.empty()) {
    r.ApiRespBasic = SessionNotFound();
    return r;
  }
  r.ApiRespBasic = Succ();
  r.Data.SessionId = id;
  return r;
}

base::ApiCtrlKickSessionResp ServerManager::CtrlKickSession(const base::ApiCtrlKickSessionReq& info) {
  auto g = impl_->getGroup("", info.StreamName);
  if (!g) return {GroupNotFound()};
  return {g->KickSession(info.SessionId) ? Succ() : SessionNotFound()};
}

base::ApiCtrlStartRelayPushResp ServerManager::CtrlStartRelayPush(const base::ApiCtrlStartRelayPushReq& info) {
  auto g = impl_->getGroup("", info.StreamName);
  if (!g) return {GroupNotFound()};
  // The group's call gives no result to pass on, so success means that the push was handed over,
  // not that the target was reached.
  g->AddRelayPushSessionManage(info.SessionId, info.PushUrl, static_cast<int>(info.ReconInterval));
  return {Succ()};
}

base::ApiCtrlDelRelayPushResp ServerManager::CtrlDelRelayPush(const base::ApiCtrlDelRelayPushReq& info) {
  auto g = impl_->getGroup("", info.StreamName);
  if (!g) return {GroupNotFound()};
  g->DelRelayPushSessionManage(info.SessionIds);
  return {Succ()};
}

// ---------------------------------------------------------------- GB28181 inputs

base::ApiCtrlStartRtpPubResp ServerManager::CtrlStartRtpPub(const base::ApiCtrlStartRtpPubReq& info) {
  // Unlike most operations here this creates the group when it is absent, since the input may be
  // the first thing known of the stream.
  std::shared_ptr<Group> g;
  {
    std::lock_guard lk(impl_->mutex);
    g = impl_->getOrCreateGroupLocked("", info.StreamName).first;
  }
  return g->StartRtpPub(info);
}

base::ApiCtrlStartRtpPubResp ServerManager::StartRtpPub(const base::ApiCtrlStartRtpPubReq& info) {
  return CtrlStartRtpPub(info);
}

bool ServerManager::StopRtpPub(const std::string& appName, const std::string& streamName) {
  // A missing group is not an error: the input is stopped already, and the caller gets true either
  // way.
  if (auto g = impl_->getGroup(appName, streamName)) g->StopRtpPub();
  return true;
}

base::ApiCtrlStartRtpPubResp ServerManager::CtrlStartPullRtp(const base::ApiCtrlStartPullRtpReq& info) {
  base::ApiCtrlStartRtpPubResp r;
  auto g = impl_->getGroup("", info.StreamName);
  // The receiving session must already exist in the group; this call only makes it connect out to
  // the device instead of waiting for one.
  auto s = g ? g->PsPubSession() : nullptr;
  if (!s) {
    r.ApiRespBasic = Resp(3001, "流资源不存在");
    return r;
  }
  Error err;
  // The device is a host and a port, nothing else.
  if (info.IP.empty() || info.IP.find_first_of("/?#@[] ") != std::string::npos || !ValidPort(info.Port)) {
    err = Error::New(fmt::format("dial tcp {}:{}: invalid address", info.IP, info.Port));
  } else {
    // A private loop: the caller waits for the dial (at most two tries of 5 s) without
    // occupying any of the server's loops.
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(ioc, s->RunLoopTcpActive(info.IP + ":" + info.Port), boost::asio::use_future);
    // Returns once the coroutine has finished and the private loop has no work left, so the future
    // below is ready and get() does not block. An exception from the dial comes out of get() and
    // becomes an ordinary error.
    ioc.run();
    try {
      err = fut.get();
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    }
  }
  // A refused address and a failed dial both end here, and the session is taken out of the group
  // in either case.
  if (err) {
    g->DelPsPubSession(s);
    r.ApiRespBasic = Resp(3002, err.Text());
    return r;
  }
  // After the dial, reading moves to one of the server's shared loops and the API call returns. A
  // later read error therefore shows up in the log and in the removal of the session, not in this
  // reply.
  boost::asio::co_spawn(impl_->loops->Next(), TcpActiveReader(g, s), [](std::exception_ptr e) {
    if (e) base::RecoverFrom(e);
  });
  r.ApiRespBasic = Succ();
  return r;
}

// ---------------------------------------------------------------- cascade RTP relay and dump

Error ServerManager::RelayRTP(const base::RelayRTPInput& info) {
  // UDP and TCP connect before returning, so their errors reach the caller. TCPA returns as soon
  // as the port is listening; a superior that never connects, or a hook refused later, is only
  // logged.
  auto g = impl_->getGroup("", info.StreamName);
  if (!g) return Error::New("不存在此直播间");
  Error err;
  auto [host, port] = SplitHostPort(info.TargetAddr, err);
  if (err) return err;
  if (info.Network == "UDP" || info.Network == "TCP") {
    auto [conn, derr] = DialRelay(info.Network == "UDP" ? "udp" : "tcp", host, port, kRelayDialLimit);
    if (derr) return derr;
    if (auto e = g->AddRTPHook(info.CallID, conn)) {
      conn->Close();
      return e;
    }
    return {};
  }
  if (info.Network != "TCPA") return Error::New("请求参数(network)有误");
  if (!g->PsPubSession()) return Error::New("流不存在或已关闭");
  auto [lfd, lerr] = ListenAll(info.TCPAPort);
  if (lerr) return lerr;
  auto st = impl_->ctrl;
  // Once the task has been accepted, AcceptOneRelay closes lfd; if it is refused, the descriptor
  // is still owned here.
  if (!st->Go([st, lfd, wg = std::weak_ptr<Group>(g), id = info.CallID] { AcceptOneRelay(st, lfd, wg, id); })) {
    ::close(lfd);
    return Error::New("vaz.logic: server disposed");
  }
  return {};
}

Error ServerManager::DelRelayRTP(const std::string& streamName, const std::string& callId, const std::string& network,
                                 const std::string& addr) {
  auto g = impl_->getGroup("", streamName);
  if (!g) return Error::New("不存在此直播间");
  // A TCPA relay is a hook under its call id like the others, so it goes the same way; the
  // receiver's own relay list under addr is dropped too (it is normally empty).
  g->DelRTPHook(callId);
  if (network == "TCPA" && !addr.empty())
    if (auto s = g->PsPubSession()) s->DeRelay(addr);
  return {};
}

Error ServerManager::SetRTPDump(const std::string& streamName, bool on) {
  auto g = impl_->getGroup("", streamName);
  if (!g) return Error::New("流不存在");
  return g->SetPSDump(on);
}

void ServerManager::RecordsNotify(const std::string& streamName, bool enabled) {
  if (auto g = impl_->getGroup("", streamName)) g->SetRecordPlanEnabled(enabled);
}

// ---------------------------------------------------------------- storage settings

Error ServerManager::CheckStoragePath(const std::string& absPath) const {
  // An empty refusal text means the folder is acceptable under the configured storage roots;
  // otherwise the text is the reason and goes into the error.
  std::string why = api::StorageFolderRefusal(absPath, impl_->ctrl->storageRoots);
  if (why.empty()) return {};
  return Error::New(fmt::format("vaz.logic: storage path refused, {}. path={}", why, absPath));
}

void ServerManager::GetConfig(base::SetConfigInput& out) {
  // Takes the locks in the same order as ReloadConfig, first storageMu and then the settings
  // mutex; reversing it in one place could deadlock. Waiting on storageMu also keeps a reader from
  // seeing settings that are about to be rolled back.
  std::lock_guard lk(impl_->ctrl->storageMu);
  std::lock_guard sl(storage::SettingsMutex());
  out.Storage = impl_->config->Bootstrap.Storage;
}

Error ServerManager::ReloadConfig(const base::SetConfigInput& in) {
  auto abs = sys::Abs(in.Storage.Path);
  if (!abs) return Error::New(abs.error());
  // The path is checked before anything is changed, so a refusal leaves the file, the stored
  // settings and the engine as they were.
  if (auto e = CheckStoragePath(*abs)) {
    base::Log().Errorf("{}", e.Text());
    return e;
  }
  auto& stored = impl_->config->Bootstrap;
  // Held to the end so that two reloads cannot mix their file writes and engine updates. The
  // settings mutex is taken only around the copies, so its other users do not wait for the disk.
  std::lock_guard lk(impl_->ctrl->storageMu);
  storage::Storage old;
  {
    std::lock_guard sl(storage::SettingsMutex());
    old = stored.Storage;
    // The new values go in before the write because WriteConfig saves this very object; the old
    // ones are kept for the way back.
    stored.Storage = in.Storage;
  }
  if (auto w = WriteConfig(stored); !w) {
    // Nothing changed on disk: the running settings stay what the file says.
    std::lock_guard sl(storage::SettingsMutex());
    stored.Storage = old;
    base::Log().Errorf("write storage config failed. err={}", w.error());
    return Error::New(w.error());
  }
  if (auto e = base::DefaultStorageEngine()) {
    // The engine is given the absolute path, while the stored settings keep the path as it was
    // sent. Days become hours for the expiry: 7 days are 168 hours.
    e->SetPrefix(*abs);
    e->SetDiskUsagePercentLimit(in.Storage.DiskUsageRatio);
    e->SetExpire(std::chrono::hours(24) * in.Storage.Days);
  }
  std::lock_guard gl(impl_->mutex);
  impl_->groupManager.Iterate([](const std::shared_ptr<Group>& g) {
    // A reload switches the record plan off for the groups visited; RecordsNotify can switch it on
    // again per stream.
    g->SetRecordPlanEnabled(false);
    return true;
  });
  return {};
}

void ServerManager::Settings(const base::SettingsInput&) {}

std::optional<base::FramesInfo> ServerManager::FrameInfoGroup(const std::string& streamName) {
  auto [s, ok] = impl_->sgsMap.Load(streamName);
  // An unknown stream gives no value at all, which the caller can tell from a known stream with an
  // empty frame list.
  if (!ok) return std::nullopt;
  base::FramesInfo fi;
  fi.EventCommonInfo.AppName = s->AppName;
  fi.EventCommonInfo.StreamName = s->StreamName;
  fi.FrameInfos = s->FrameInfos;
  return fi;
}

// ---------------------------------------------------------------- the control API

namespace {

// The API's view of the manager: every call goes to the manager's own operation.
class ApiObserver final : public api::IApiObserver {
 public:
  // Keeps a plain reference, so the manager must outlive this object and the routes that use it.
  explicit ApiObserver(ServerManager& m) : m_(m) {}
  base::ApiCtrlDelRelayPushResp CtrlDelRelayPush(const base::ApiCtrlDelRelayPushReq& i) override {
    return m_.CtrlDelRelayPush(i);
  }
  base::ApiCtrlKickSessionResp CtrlKickSession(const base::ApiCtrlKickSessionReq& i) override {
    return m_.CtrlKickSession(i);
  }
  base::ApiCtrlStartRtpPubResp CtrlStartPullRtp(const base::ApiCtrlStartPullRtpReq& i) override {
    return m_.CtrlStartPullRtp(i);
  }
  base::ApiCtrlStartRelayPullResp CtrlStartRelayPull(const base::ApiCtrlStartRelayPullReq& i) override {
    return m_.CtrlStartRelayPull(i);
  }
  base::ApiCtrlStartRelayPushResp CtrlStartRelayPush(const base::ApiCtrlStartRelayPushReq& i) override {
    return m_.CtrlStartRelayPush(i);
  }
  base::ApiCtrlStartRtpPubResp CtrlStartRtpPub(const base::ApiCtrlStartRtpPubReq& i) override {
    return m_.CtrlStartRtpPub(i);
  }
  base::ApiCtrlStopRelayPullResp CtrlStopRelayPull(const std::string& n) override { return m_.CtrlStopRelayPull(n); }
  Error DelRelayRTP(const std::string& n, const std::string& id, const std::string& net, const std::string& a) override {
    return m_.DelRelayRTP(n, id, net, a);
  }
  std::optional<base::FramesInfo> FrameInfoGroup(const std::string& n) override { return m_.FrameInfoGroup(n); }
  void GetConfig(base::SetConfigInput& in) override { m_.GetConfig(in); }
  void RecordsNotify(const std::string& n, bool on) override { m_.RecordsNotify(n, on); }
  Error RelayRTP(const base::RelayRTPInput& in) override { return m_.RelayRTP(in); }
  Error ReloadConfig(const base::SetConfigInput& in) override { return m_.ReloadConfig(in); }
  Error SetRTPDump(const std::string& n, bool on) override { return m_.SetRTPDump(n, on); }
  void Settings(const base::SettingsInput& in) override { m_.Settings(in); }
  std::vector<base::StatGroup> StatAllGroup() override { return m_.StatAllGroup(); }
  std::optional<base::StatGroup> StatGroup(const std::string& n) override { return m_.StatGroup(n); }
  base::MorvoInfo StatMorvoInfo() override { return m_.StatMorvoInfo(); }
  bool StopRtpPub(const std::string& app, const std::string& n) override { return m_.StopRtpPub(app, n); }

 private:
  ServerManager& m_;
};

// The order of the members matters: observer is built before server, which is constructed with it,
// and is destroyed after it.
struct ApiWiring {
  ApiObserver observer;
  api::HttpApiServer server;
  ApiWiring(ServerManager& m, api::HttpApiOptions o) : observer(m), server(observer, std::move(o)) {}
};

}  // namespace

void ServerManager::Impl::registerApiRoutes() {
  const auto& c = config->HttpApiConfig.CommonHttpServerConfig;
  // Without an owner there is no manager for the observer to call, and with both listeners
  // disabled there is nothing to serve.
  if (!owner || (!c.Enable && !c.EnableHttps)) return;
  auto opt = api::OptionsFromConfig(config->HttpApiConfig);
  opt.storage_roots = ctrl->storageRoots;
  for (const auto& n : {config->LanIP, config->WanIP})
    if (!n.empty()) opt.own_names.push_back(n);
  // Recording files take the players' token; with no key and no master token there is none
  // (an empty key's digest is anyone's to compute).
  const auto& sa = config->SimpleAuthConfig;
  if (!sa.Key.empty() || !sa.DangerousMorvoSecret.empty()) {
    auto auth = std::make_shared<SimpleAuthCtx>(sa);
    // The callback shares ownership of the token context, so the context lives as long as the
    // options that hold the callback.
    opt.stream_token = [auth](const std::string& name, const std::string& query) {
      return !auth->CheckToken(name, query, true);
    };
  }
  // The dump route serves the file where the group writes it.
  std::error_code ec;
  // If the working directory cannot be read, current_path gives an empty path and the dump folder
  // stays relative.
  opt.dump_dir = (fs::current_path(ec) / base::kDumpFolder).string();
  auto w = std::make_shared<ApiWiring>(*owner, std::move(opt));
  if (c.Enable && httpEngine) w->server.AddRouter(*httpEngine);
  if (c.EnableHttps && httpsEngine) w->server.AddRouter(*httpsEngine);
  // Both engines share one wiring, and storing it here keeps the observer and server alive after
  // this function returns.
  api = std::move(w);
}

}  // namespace logic
