/*
 * Pulls a transport stream from an SRT listener and hands its frames to a callback as packets.
 * Pull parses the URL, resolves the host if it is a name, and dials; the SRT loop then drives
 * onEvents, which watches the connect, reads data and checks deadlines. Received bytes go through
 * a bounded queue to the session's executor, where the demuxer and the callbacks run. The state
 * flags are shared between threads under mu_, and finished_ keeps an end from being reported
 * twice. A start that fails later than Pull itself is reported through onStart_, the end of a
 * connected pull through onEnd_.
 */
#include "vidadedav/pkg/srt/pull_session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lib/pkg/conc/executor.h"
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/srt/av_packets.h"

namespace srt {

namespace {
using Clock = std::chrono::steady_clock;
const Error ErrPullReadTimeout = Error::New("srt pull: no data within the read time-out");
const Error ErrPullConnectTimeout = Error::New("srt pull: connect time-out");
// Reaches onEnd_ when the pull was connected and onStart_ when it was still connecting or
// resolving.
const Error ErrPullDisposed = Error::New("srt pull: disposed");
// A name lookup of a pull without a connect limit still ends.
constexpr int kResolveTimeoutMs = 10000;
}  // namespace

// addr, len and family have a meaning only while err is empty; a failed lookup leaves them at
// their defaults.
struct ResolveResult {
  sockaddr_storage addr{};
  int len = 0;
  int family = AF_INET;
  Error err;
};

namespace {

// libsrt runs a send and a receive thread per local UDP port: every caller binds the one port
// of its address family that an earlier caller got, so all pulls share one multiplexer.
std::mutex gCallerPortMu;
// Indexed by the fam value of BindShared, in host byte order, and guarded by gCallerPortMu.
int gCallerPort[2] = {0, 0};  // IPv4, IPv6; 0 until the first bind

void BindShared(SRTSOCKET s, int family) {
  int fam = family == AF_INET6 ? 1 : 0;
  // Held across both the bind and the store below, or two first callers could each be given a port
  // of their own.
  std::lock_guard lk(gCallerPortMu);
  auto bindTo = [&](int port) {
    sockaddr_storage ss{};
    int len = 0;
    if (fam == 1) {
      // Keeps the IPv6 wildcard bind away from IPv4, which has its own entry in gCallerPort.
      int only = 1;
      srt_setsockflag(s, SRTO_IPV6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    return srt_bind(s, reinterpret_cast<sockaddr*>(&ss), len) != SRT_ERROR;
  };
  // The remembered port is gone once its last caller closed (another program may hold it now).
  if (!(gCallerPort[fam] != 0 && bindTo(gCallerPort[fam])) && !bindTo(0)) return;  // connect binds itself
  // After a bind to port 0 the chosen number is known only to the socket. If the first IPv4 caller
  // is given 51000, that is stored and the next caller binds 51000 too.
  sockaddr_storage bound{};
  int blen = sizeof bound;
  if (srt_getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    gCallerPort[fam] = fam == 1 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
}

}  // namespace

// "streamid=abc" gives "abc", while "r=live/a" is used whole. "streamid=" gives an empty id, and
// dial then sets none. Nothing is percent-decoded here.
std::string StreamIdOfQuery(const std::string& q) {
  if (q.size() > 8 && q.starts_with("streamid=")) return q.substr(9);
  return q;
}

PullSession::PullSession(const std::function<void(PullSessionOption&)>& mod)
    : option_([&mod] {
        // Starts from the option defaults and lets mod change them. input_ reads option_ below,
        // and members are initialised in declaration order, so the class must declare option_
        // before input_.
        PullSessionOption o;
        if (mod) mod(o);
        return o;
      }()),
      stat_(base::NewBasicSessionStat(base::SessionTypeSrtPull, "")),
      input_(option_.MaxQueuedBytes) {
  log_ = base::Log().WithPrefix("srt").WithPrefix(fmt::format("{:x}", reinterpret_cast<uintptr_t>(this)));
  log_.Infof("[{}] lifecycle new srt PullSession. session={}", UniqueKey(), static_cast<const void*>(this));
  // Runs inside demuxer_.Feed and Flush, which are called on the session's executor, so onPkt_ is
  // called there too. The statistics count demuxed frame bytes, so data dropped by the queue does
  // not appear in them.
  demuxer_.OnFrame = [this](uint8_t st, int64_t pts, int64_t dts, std::span<const uint8_t> data) {
    stat_.AddReadBytes(static_cast<int64_t>(data.size()));
    if (!onPkt_) return;
    TsFrameToAvPackets(st, pts, dts, data, onPkt_);
  };
}

PullSession::~PullSession() {
  // A failed or timed-out connect marks the session finished but leaves the socket open; it is
  // closed here.
  if (sock_ != SRT_INVALID_SOCK) {
    loop_->Remove(sock_);
    srt_close(sock_);
  }
}

PullSession& PullSession::WithLog(vorniklog::Logger log) {
  log_ = std::move(log);
  return *this;
}

namespace {

// The address of host (a literal, or a name when numericOnly is false); IPv4 first, as the
// listeners of cameras and servers mostly are.
ResolveResult Lookup(const std::string& host, int port, bool numericOnly) {
  ResolveResult r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SRT runs over UDP; naming the socket type also keeps getaddrinfo from listing an address once
  // per type.
  hints.ai_socktype = SOCK_DGRAM;
  // Rules out a DNS query, which is what lets Pull try a literal address on the calling thread.
  if (numericOnly) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* ai = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai);
  if (rc != 0 || ai == nullptr) {
    r.err = Error::New(fmt::format("srt pull: resolve {}: {}", host, gai_strerror(rc)));
    return r;
  }
  // Without an IPv4 address the first answer is used, whatever its family.
  const addrinfo* pick = ai;
  for (const addrinfo* p = ai; p; p = p->ai_next)
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  // pick points into the list that freeaddrinfo releases, so the address is copied out first.
  std::memcpy(&r.addr, pick->ai_addr, pick->ai_addrlen);
  r.len = static_cast<int>(pick->ai_addrlen);
  r.family = pick->ai_family;
  freeaddrinfo(ai);
  return r;
}

}  // namespace

Error PullSession::Pull(const std::string& url, OnAvPacket onPkt, Post post, OnResult onStart, OnResult onEnd) {
  log_.Debugf("[{}] pull. url={}", UniqueKey(), url);
  auto parsed = base::ParseUrl(url, -1);
  if (parsed.err) return parsed.err;
  urlCtx_ = parsed.ctx;
  // Up to this point the callbacks are not stored, so these errors are only returned. From the
  // store on, onStart, onEnd and post must be callable, as they are used without a check; onPkt
  // may be empty.
  if (urlCtx_.Port <= 0 || urlCtx_.Port > 65535) return Error::New("srt pull: no port in " + url);
  std::string host = urlCtx_.Host;
  // "[::1]" becomes "::1", the form getaddrinfo accepts.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error::New("srt pull: no host in " + url);
  sid_ = StreamIdOfQuery(urlCtx_.RawQuery);
  onPkt_ = std::move(onPkt);
  post_ = std::move(post);
  onStart_ = std::move(onStart);
  onEnd_ = std::move(onEnd);
  // Set before the lookup, so the time spent resolving counts against the connect limit.
  if (option_.PullTimeoutMs > 0) connectBy_ = Clock::now() + std::chrono::milliseconds(option_.PullTimeoutMs);
  ResolveResult literal = Lookup(host, static_cast<int>(urlCtx_.Port), true);
  if (!literal.err) return dial(reinterpret_cast<const sockaddr*>(&literal.addr), literal.len, literal.family);

  // A host name: looked up on the blocking pool, within the connect limit; the first of the
  // answer and the limit wins.
  {
    std::lock_guard lk(mu_);
    // Must be set before the timer and the lookup start: onResolved drops an answer that arrives
    // while this is false.
    resolving_ = true;
  }
  auto self = shared_from_this();
  auto decided = std::make_shared<std::atomic<bool>>(false);
  int limitMs = option_.PullTimeoutMs > 0 ? option_.PullTimeoutMs : kResolveTimeoutMs;
  auto timer = conc::AfterFunc(std::chrono::milliseconds(limitMs), [self, decided, host] {
    // exchange returns the old value, so whichever side sees false goes on to post its result and
    // the other leaves.
    if (decided->exchange(true)) return;
    auto r = std::make_shared<ResolveResult>();
    r->err = Error::New(fmt::format("srt pull: resolve {}: time-out", host));
    self->post_([self, r] { self->onResolved(r); });
  });
  base::GoSafe([self, decided, host, port = static_cast<int>(urlCtx_.Port), timer] {
    // A running getaddrinfo cannot be cancelled. After a time-out it continues on the pool, and
    // self keeps the session alive until it returns.
    auto r = std::make_shared<ResolveResult>(Lookup(host, port, false));
    if (decided->exchange(true)) return;
    timer->Stop();
    self->post_([self, r] { self->onResolved(r); });
  });
  return {};
}

void PullSession::onResolved(std::shared_ptr<ResolveResult> r) {
  {
    std::lock_guard lk(mu_);
    if (!resolving_) return;  // disposed meanwhile: that end was reported
    resolving_ = false;
  }
  Error err = r->err;
  if (!err) err = dial(reinterpret_cast<const sockaddr*>(&r->addr), r->len, r->family);
  // Already on the session's executor, so the callback is called directly and not posted again.
  if (err) onStart_(err);
}

Error PullSession::dial(const sockaddr* addr, int len, int family) {
  SRTSOCKET s = srt_create_socket();
  int live = SRTT_LIVE;
  srt_setsockflag(s, SRTO_TRANSTYPE, &live, sizeof live);
  // With RCVSYN off, srt_connect returns before the handshake ends and srt_recvmsg reports
  // SRT_EASYNCRCV once drained. Otherwise both would block, the read on the loop with mu_ held.
  bool no = false;
  srt_setsockflag(s, SRTO_RCVSYN, &no, sizeof no);
  srt_setsockflag(s, SRTO_SNDSYN, &no, sizeof no);
  // The handshake carries the stream id, so it has to be set before srt_connect.
  if (!sid_.empty()) srt_setsockflag(s, SRTO_STREAMID, sid_.data(), static_cast<int>(sid_.size()));
  if (option_.PullTimeoutMs > 0) {
    int ms = option_.PullTimeoutMs;
    srt_setsockflag(s, SRTO_CONNTIMEO, &ms, sizeof ms);
  }
  BindShared(s, family);
  {
    // A Dispose that came before this found neither a lookup nor a socket and called no callback;
    // the error returned here is what reports it.
    std::lock_guard lk(mu_);
    if (disposed_) {  // between the lookup's answer and here
      srt_close(s);
      return ErrPullDisposed;
    }
    sock_ = s;
  }
  // Connecting first: a socket that is not connecting yet may read as failed on the loop.
  // An outcome the loop's wait misses is seen on its next tick.
  if (srt_connect(s, addr, len) == SRT_ERROR) {
    Error err = Error::New(fmt::format("srt pull: connect: {}", srt_getlasterror_str()));
    std::lock_guard lk(mu_);
    // Stops a later Dispose from reporting the failed start a second time through onStart_.
    finished_ = true;
    return err;
  }
  // The loop holds a weak pointer, so being registered does not keep the session alive, and an
  // event for a destroyed session does nothing.
  std::weak_ptr<PullSession> w = shared_from_this();
  loop_->Add(
      s, SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR,
      [w](int ev) {
        if (auto p = w.lock()) p->onEvents(ev);
      },
      true);
  return {};
}

void PullSession::onEvents(int events) {
  auto self = shared_from_this();
  // Functions are posted below with mu_ held. This relies on Post running them later: called in
  // place, an onStart_ that disposes the session would take mu_ again.
  std::unique_lock lk(mu_);
  if (finished_) return;
  auto now = Clock::now();
  if (!connected_) {
    SRT_SOCKSTATUS st = srt_getsockstate(sock_);
    if (st == SRTS_CONNECTED) {
      connected_ = true;
      // The read deadline starts with the connect, so a peer that accepts but sends nothing ends
      // the pull as well.
      readBy_ = now + std::chrono::milliseconds(option_.ReadTimeoutMs);
      // Write readiness was needed to notice the connect; an idle connected socket stays writable
      // and could keep waking the loop.
      loop_->Modify(sock_, SRT_EPOLL_IN | SRT_EPOLL_ERR);
      post_([self] { self->onStart_({}); });
    } else if ((events & SRT_EPOLL_ERR) != 0 || st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
      finished_ = true;
      loop_->Remove(sock_);
      Error err = Error::New(fmt::format("srt pull: connect failed, reject reason {}",
                                         srt_rejectreason_str(srt_getrejectreason(sock_))));
      post_([self, err] { self->onStart_(err); });
      return;
    } else {
      // The extra second lets SRT's own time-out, which gives a reject reason, come first. That
      // one starts at srt_connect: with a 5 s limit and a 3 s lookup it would end at 8 s, whereas
      // this check ends the attempt soon after 6 s.
      if (connectBy_ != Clock::time_point{} && now > connectBy_ + std::chrono::seconds(1)) {
        finished_ = true;
        loop_->Remove(sock_);
        post_([self] { self->onStart_(ErrPullConnectTimeout); });
      }
      return;
    }
  }
  std::vector<uint8_t> data;
  bool broken = (events & SRT_EPOLL_ERR) != 0;
  if ((events & SRT_EPOLL_IN) != 0) {
    uint8_t buf[1500];
    // The size is tested before the read, so a batch can pass 64 KiB by one message: 49 messages
    // of 1316 bytes make 64484, and a 50th brings 65800. The rest waits for a later call.
    while (data.size() < 64 * 1024) {
      int n = srt_recvmsg(sock_, reinterpret_cast<char*>(buf), sizeof buf);
      if (n > 0) {
        data.insert(data.end(), buf, buf + n);
        continue;
      }
      // SRT_EASYNCRCV only means that nothing is left to read; another error ends the pull, after
      // the data already gathered has been queued.
      if (n == SRT_ERROR && srt_getlasterror(nullptr) != SRT_EASYNCRCV) broken = true;
      break;
    }
  }
  // The read deadline is renewed on data: a healthy pull never ends on it.
  if (!data.empty()) readBy_ = now + std::chrono::milliseconds(option_.ReadTimeoutMs);
  // finish takes mu_ itself. The data is pushed before finish is called, and posts run in order,
  // so the demuxer gets the last bytes before its Flush.
  lk.unlock();
  bool firstDrop = false;
  if (!data.empty() &&
      !input_.Push(post_, std::move(data), [self](const std::vector<uint8_t>& d) { self->demuxer_.Feed(d); }, &firstDrop) &&
      firstDrop) {
    log_.Warnf("[{}] srt pull input queue full, data dropped. dropped bytes={}", UniqueKey(), input_.DroppedBytes());
  }
  if (broken) {
    finish(Error::New(fmt::format("srt pull: {}", srt_getlasterror_str())));
  } else if (now > readBy_) {
    finish(ErrPullReadTimeout);
  }
}

void PullSession::finish(Error err) {
  {
    std::lock_guard lk(mu_);
    // Lets one caller through, whether the loop or Dispose. An end before the connect belongs to
    // onStart_ and is not handled here.
    if (finished_ || !connected_) return;
    finished_ = true;
  }
  loop_->Remove(sock_);
  srt_close(sock_);
  post_([self = shared_from_this(), err] {
    // Flushed before onEnd_, so frames that come out of it still reach onPkt_ ahead of the end.
    self->demuxer_.Flush();
    self->log_.Errorf("stream [{}] demuxer failed, err:{}", self->StreamName(), err.Text());
    // Marks the session disposed before the callback runs. The finish call inside Dispose returns
    // at once because finished_ is already set.
    self->Dispose();
    self->onEnd_(err);
  });
}

Error PullSession::Dispose() {
  bool first = false, wasConnected = false, wasResolving = false;
  SRTSOCKET sock = SRT_INVALID_SOCK;
  {
    std::lock_guard lk(mu_);
    if (!disposed_) {
      disposed_ = true;
      first = true;
      wasConnected = connected_;
      // Clearing resolving_ makes onResolved drop the late answer, which leaves the post below as
      // the single report of this start.
      wasResolving = std::exchange(resolving_, false);
      if (wasResolving) finished_ = true;
      sock = sock_;
    }
  }
  if (!first) return {};
  log_.Infof("[{}] lifecycle dispose srt PullSession.", UniqueKey());
  // A lookup under way ends here; its answer is dropped.
  if (wasResolving) post_([self = shared_from_this()] { self->onStart_(ErrPullDisposed); });
  // Also returned when a lookup was cut short, although onStart_ has been posted in that case.
  if (sock == SRT_INVALID_SOCK) return base::ErrSessionNotStarted;
  // The end reaches the caller through the loop: finish posts it once.
  if (wasConnected) finish(ErrPullDisposed);
  {
    std::lock_guard lk(mu_);
    if (!connected_ && !finished_) {
      finished_ = true;
      loop_->Remove(sock_);
      post_([self = shared_from_this()] { self->onStart_(ErrPullDisposed); });
    }
  }
  return {};
}

}  // namespace srt
