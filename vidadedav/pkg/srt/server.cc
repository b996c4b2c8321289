/*
 * Accepts SRT callers on one listening socket and makes each a publishing or a subscribing
 * session, depending on the mode in its stream id. The listener and its sessions share one loop,
 * whose callbacks only move bytes and notice errors; the rest is posted to the session's own
 * executor. A publisher's bytes are queued there, demuxed and handed on as AvPackets, while a
 * subscriber remuxes the RTMP messages fed to it into TS chunks and sends them as the socket takes
 * them. Either kind ends through end(), which closes the connection and reports an announced
 * session to the observer once.
 */
#include "vidadedav/pkg/srt/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/srt/av_packets.h"

namespace srt {

namespace {

constexpr size_t kReadBuf = 4096;
// A live SRT message carries at most seven TS packets.
constexpr size_t kLivePayload = 1316;
constexpr size_t kTsPacket = 188;
// Received bytes waiting for the session's executor; beyond this whole reads are dropped.
constexpr size_t kMaxQueuedBytes = 8u << 20;

// Run by every Server constructor; call_once makes a second server wait until the first start-up
// is complete.
void StartupOnce() {
  static std::once_flag once;
  // libsrt keeps its state until the process ends (its threads may outlive any of ours).
  std::call_once(once, [] {
    srt_startup();
    // Its routine notices (a refused handshake, an empty accept queue) are no errors of ours.
    srt_setloglevel(2 /* LOG_CRIT */);
  });
}

// Brackets keep the colons of an IPv6 address apart from the port's, as in [::1]:9000. Other
// address families give an empty string.
std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in->sin6_port));
  }
  return {};
}

// Takes numeric addresses only and looks up no names. ":9000" has an empty host and means every
// IPv4 interface; port 0 is allowed and leaves the choice to the system. len is set only on
// success.
bool ParseAddr(const std::string& addr, sockaddr_storage& ss, int& len) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = addr.substr(0, colon);
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(addr.substr(colon + 1), &used);
    // stoi stops at the first non-digit, so the count of used characters must cover the whole
    // port: ":90x" uses 2 of 3 and is refused.
    if (used != addr.size() - colon - 1 || port < 0 || port > 65535) return false;
  } catch (...) {
    // stoi throws on an empty port, on text without a leading number and on a value too large for
    // int.
    return false;
  }
  std::memset(&ss, 0, sizeof ss);
  // IPv6 needs the brackets: "::1:9000" splits into host "::1", which the IPv4 branch below
  // refuses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in->sin6_addr) != 1) return false;
    len = sizeof(sockaddr_in6);
    return true;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty() || host == "0.0.0.0") {
    in->sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) {
    return false;
  }
  len = sizeof(sockaddr_in);
  return true;
}

// libsrt keeps the last error per thread, so call this right after the failing call and on the
// same thread.
Error LastError(const char* what) { return Error::New(fmt::format("{}: {}", what, srt_getlasterror_str())); }

std::string HexAddr(const void* p) { return fmt::format("{:x}", reinterpret_cast<uintptr_t>(p)); }

// Starts from unsecured, so a state that cannot be read counts as no encryption, which
// RequireEncrypt then refuses.
int KmState(SRTSOCKET s, SRT_SOCKOPT opt) {
  int v = SRT_KM_S_UNSECURED;
  int len = sizeof v;
  srt_getsockflag(s, opt, &v, &len);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- sessions

ConnSession::ConnSession(std::shared_ptr<Loop> loop, SRTSOCKET sock, bool encrypt, base::UrlContext urlCtx, base::SessionType type,
                         std::string remoteAddr, Post post)
    : loop_(std::move(loop)),
      sock_(sock),
      encrypt_(encrypt),
      urlCtx_(std::move(urlCtx)),
      stat_(base::NewBasicSessionStat(type, std::move(remoteAddr))),
      post_(std::move(post)) {}

// Off the loop first, so that it never polls a closed socket. Both Dispose() methods call this
// inside their call_once, so the handle is closed a single time.
void ConnSession::closeConn() {
  loop_->Remove(sock_);
  srt_close(sock_);
}

PubSession::PubSession(std::shared_ptr<Loop> loop, SRTSOCKET sock, bool encrypt, base::UrlContext urlCtx, std::string remoteAddr,
                       Post post)
    : ConnSessionOf(std::move(loop), sock, encrypt, std::move(urlCtx), base::SessionTypeSrtPub, std::move(remoteAddr),
                  std::move(post)),
      input_(kMaxQueuedBytes) {
  log_ = base::Log().WithPrefix("srt").WithPrefix(HexAddr(this));
  // Runs inside demuxer_.Feed() and Flush(), on the session's executor. The bare this is enough
  // because the demuxer is a member. The bytes counted are those of demuxed frames, not of the
  // transport stream received.
  demuxer_.OnFrame = [this](uint8_t st, int64_t pts, int64_t dts, std::span<const uint8_t> data) {
    stat_.AddReadBytes(static_cast<int64_t>(data.size()));
    if (observer_ == nullptr) return;
    TsFrameToAvPackets(st, pts, dts, data, [this](const base::AvPacket& pkt) { observer_->OnAvPacket(pkt); });
  };
}

PubSession::~PubSession() = default;

void PubSession::SetLogAppAndStream(const std::string& app, const std::string& stream) {
  log_ = log_.WithPrefix(app).WithPrefix(stream);
}

// First task on the session's executor. The observer is told before the socket joins the loop, so
// no packet can reach it ahead of the session.
void PubSession::start(IServerObserver* obs) {
  serverObs_ = obs;
  log_.Infof("create srt pub session, url:{}, encrypt:{}", urlCtx_.Url, encrypt_);
  // A refused session is disposed while announced_ is still false, so no deletion is reported for
  // it.
  if (auto err = obs->OnNewSrtPubSession(shared_from_this())) {
    Dispose();
    return;
  }
  announced_ = true;
  // The observer may have disposed the session during the call above. That Dispose() posted no end
  // because announced_ was not yet set, so it is made up for here.
  if (disposed_.load()) return end("session disposed");
  // The loop holds the callback, and a strong pointer in it would keep the session alive until its
  // removal.
  std::weak_ptr<PubSession> w = shared_from_this();
  if (!loop_->Add(sock_, SRT_EPOLL_IN | SRT_EPOLL_ERR, [w](int ev) {
        if (auto s = w.lock()) s->onReadable(ev);
      })) {
    Dispose();
  }
}

// Called by the loop. It drains the socket and leaves the demuxing to the executor, so a slow
// observer does not hold up the other sockets.
void PubSession::onReadable(int events) {
  std::vector<uint8_t> data;
  bool broken = false;
  uint8_t buf[1500];
  // One event takes about 64 KiB (4096 x 16), at most one message more, so a busy publisher cannot
  // keep the loop to itself. The rest waits in libsrt.
  while (data.size() < kReadBuf * 16) {
    int n = srt_recvmsg(sock_, reinterpret_cast<char*>(buf), sizeof buf);
    if (n > 0) {
      data.insert(data.end(), buf, buf + n);
      continue;
    }
    // This code only means that nothing more is waiting. Any other result, zero included, ends the
    // connection.
    if (n == SRT_ERROR && srt_getlasterror(nullptr) == SRT_EASYNCRCV) break;
    broken = true;
    break;
  }
  auto self = shared_from_this();
  // Queued before the end is posted, so an executor that keeps order demuxes the last bytes first.
  if (!data.empty()) input_.Push(post_, std::move(data), [self](const std::vector<uint8_t>& d) { self->onData(d); });
  if (broken || (events & SRT_EPOLL_ERR) != 0) {
    loop_->Remove(sock_);
    std::string why = broken ? srt_getlasterror_str() : "connection closed";
    post_([self, why] { self->end(why); });
  }
}

void PubSession::onData(const std::vector<uint8_t>& data) {
  // Reads still queued when the session ended are discarded; the demuxer has been flushed by then.
  if (ended_ || disposed_.load()) return;
  demuxer_.Feed(data);
}

void PubSession::end(const std::string& why) {
  if (ended_) return;
  // Set before the calls below because Dispose() posts another end(), which must find the work
  // done.
  ended_ = true;
  // Frames still held in the demuxer reach the observer before it hears of the deletion.
  demuxer_.Flush();
  log_.Errorf("stream [{}] demuxer failed, err:{}", StreamName(), why);
  Dispose();
  if (!announced_) return;
  log_.Infof("pub session run finish, err:{}", why);
  serverObs_->OnDelSrtPubSession(shared_from_this());
}

// Repeated calls do nothing and return no error. disposed_ is set before the close, so data
// already queued is no longer demuxed.
Error PubSession::Dispose() {
  std::call_once(disposeOnce_, [this] {
    log_.Infof("lifecycle dispose srt PubSession.");
    disposed_.store(true);
    closeConn();
    // The read side may never see the close: the end is posted here too.
    if (announced_) post_([self = shared_from_this()] { self->end("session disposed"); });
  });
  return {};
}

// A packet count of zero or less is taken as 4, which makes maxSendBytes_ 4 x 188 = 752.
SubSession::SubSession(std::shared_ptr<Loop> loop, SRTSOCKET sock, bool encrypt, int maxSendPacketSize, base::UrlContext urlCtx,
                       std::string remoteAddr, Post post)
    : ConnSessionOf(std::move(loop), sock, encrypt, std::move(urlCtx), base::SessionTypeSrtSub, std::move(remoteAddr),
                  std::move(post)),
      remuxer_(std::make_unique<remux::Rtmp2MpegtsRemuxer>(this)),
      maxSendBytes_(static_cast<size_t>(maxSendPacketSize > 0 ? maxSendPacketSize : 4) * kTsPacket) {
  log_ = base::Log().WithPrefix("srt").WithPrefix(HexAddr(this));
}

SubSession::~SubSession() = default;

void SubSession::SetLogAppAndStream(const std::string& app, const std::string& stream) {
  // Feed() logs through log_ under the same lock when the tables are written.
  std::lock_guard lk(mu_);
  log_ = log_.WithPrefix(app).WithPrefix(stream);
}

void SubSession::start(IServerObserver* obs) {
  serverObs_ = obs;
  log_.Infof("create srt sub session, url:{}, encrypt:{}", urlCtx_.Url, encrypt_);
  std::weak_ptr<SubSession> w = shared_from_this();
  // Only errors are watched at first. Writability is added by flushLocked() while a send is
  // blocked, as an idle socket is writable nearly all the time.
  if (!loop_->Add(sock_, SRT_EPOLL_ERR, [w](int ev) {
        if (auto s = w.lock()) s->onEvents(ev);
      })) {
    Dispose();
    return;
  }
  // An error the loop sees before announced_ is set is not lost: its end() is posted and runs
  // after this task.
  obs->OnNewSrtSubSession(shared_from_this());
  announced_ = true;
  if (disposed_.load()) end("session disposed");
}

// mu_ covers the remuxer, the chunk queue and the sending. The remuxer calls back into OnPatPmt()
// and OnTsPackets(), so those and push() run with the lock held and must not take it.
void SubSession::Feed(const base::RtmpMsg& msg) {
  std::lock_guard lk(mu_);
  if (disposed_.load()) return;
  remuxer_->FeedRtmpMessage(msg);
  // The end is posted rather than called, since it leads to Dispose(), which takes mu_ itself.
  if (!flushLocked()) post_([self = shared_from_this()] { self->end(srt_getlasterror_str()); });
}

void SubSession::OnPatPmt(std::vector<uint8_t> b) {
  log_.Infof("PAT and PMT");
  push(std::move(b));
}

void SubSession::OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame&, bool) { push(std::move(tsPackets)); }

void SubSession::push(std::vector<uint8_t> chunk) {
  // A full queue refuses the new chunk whole and keeps the older ones, so a chunk that is partly
  // sent is never cut short.
  if (chunks_.size() - head_ >= kMaxChunks) {
    droppedUnits_.fetch_add(1);
    return;
  }
  // Sent chunks are erased only once they make up half the vector: with 10 chunks and head_ at 5,
  // five go and head_ returns to 0. This avoids shifting the vector on every push. offset_ stays
  // valid because it belongs to the chunk at head_, which becomes the first.
  if (head_ > 0 && head_ * 2 >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  chunks_.push_back(std::move(chunk));
}

// Needs mu_ held. True means everything was sent or the socket is full for now; false means the
// connection failed. head_ and offset_ keep the position, so the next call resumes in the middle
// of a chunk.
bool SubSession::flushLocked() {
  while (head_ < chunks_.size()) {
    auto& c = chunks_[head_];
    while (offset_ < c.size()) {
      // A chunk of ten TS packets, 1880 bytes, goes out as 1316 and then 564 bytes, both whole
      // packets.
      size_t n = std::min(kLivePayload, c.size() - offset_);
      int r = srt_sendmsg2(sock_, reinterpret_cast<const char*>(c.data() + offset_), static_cast<int>(n), nullptr);
      if (r == SRT_ERROR) {
        if (srt_getlasterror(nullptr) != SRT_EASYNCSND) return false;
        // Asks the loop for writability once per blocked spell; onEvents() then resumes the
        // sending.
        if (!wantOut_) {
          wantOut_ = true;
          loop_->Modify(sock_, SRT_EPOLL_OUT | SRT_EPOLL_ERR);
        }
        return true;
      }
      // A live message is accepted whole or not at all, so the step is n.
      offset_ += n;
      stat_.AddWriteBytes(static_cast<int64_t>(n));
    }
    offset_ = 0;
    ++head_;
  }
  chunks_.clear();
  head_ = 0;
  // With nothing left to send, watching for writability would wake the loop without pause.
  if (wantOut_) {
    wantOut_ = false;
    loop_->Modify(sock_, SRT_EPOLL_ERR);
  }
  return true;
}

void SubSession::onEvents(int events) {
  bool broken = (events & SRT_EPOLL_ERR) != 0;
  if (!broken && (events & SRT_EPOLL_OUT) != 0) {
    std::lock_guard lk(mu_);
    if (!disposed_.load()) broken = !flushLocked();
  }
  // Taken off the loop at once so that a lasting error does not fire again. The lock above is
  // already released here.
  if (broken) {
    loop_->Remove(sock_);
    post_([self = shared_from_this()] { self->end("connection closed"); });
  }
}

void SubSession::end(const std::string& why) {
  // Unlike the publisher's, this Dispose() posts an end even for a session the observer was never
  // told of; it stops here.
  if (ended_ || !announced_) return;
  ended_ = true;
  Dispose();
  log_.Infof("sub session run finish, err:{}", why);
  serverObs_->OnDelSrtSubSession(shared_from_this());
}

// Takes mu_, so it must not be called with the lock held. The queued chunks get one last try
// before disposed_ is set, and what the socket does not take at once is lost. post_ has to queue
// the end rather than run it in place, because end() calls Dispose() again.
Error SubSession::Dispose() {
  std::call_once(disposeOnce_, [this] {
    std::lock_guard lk(mu_);
    log_.Infof("lifecycle dispose srt SubSession.");
    remuxer_->Dispose();
    (void)flushLocked();
    disposed_.store(true);
    closeConn();
    post_([self = shared_from_this()] { self->end("session disposed"); });
  });
  return {};
}

// ---------------------------------------------------------------- server

Server::Server(std::string addr, IServerObserver* observer, SrtOption opt, std::string passphrase, ServerOption so)
    : addr_(std::move(addr)), observer_(observer), opt_(opt), passphrase_(std::move(passphrase)), so_(std::move(so)) {
  StartupOnce();
}

Server::~Server() { Dispose(); }

// Options are set on the listener before the bind, and accepted sockets inherit them.
Error Server::Listen() {
  sockaddr_storage ss;
  int len = 0;
  if (!ParseAddr(addr_, ss, len)) return Error::New(fmt::format("srt: bad listen address {}", addr_));
  ln_ = srt_create_socket();
  if (ln_ == SRT_INVALID_SOCK) return LastError("srt socket");
  auto set = [this](SRT_SOCKOPT o, int v) { srt_setsockflag(ln_, o, &v, sizeof v); };
  int live = SRTT_LIVE;
  // Comes first because the transport type resets other options to its own defaults. SRTO_LATENCY
  // likewise sets both directions, so the two one-way values follow it.
  srt_setsockflag(ln_, SRTO_TRANSTYPE, &live, sizeof live);
  set(SRTO_LATENCY, opt_.Latency);
  set(SRTO_RCVLATENCY, opt_.RecvLatency);
  set(SRTO_PEERLATENCY, opt_.PeerLatency);
  bool b = opt_.TlpktDrop;
  srt_setsockflag(ln_, SRTO_TLPKTDROP, &b, sizeof b);
  b = opt_.TsbpdMode;
  srt_setsockflag(ln_, SRTO_TSBPDMODE, &b, sizeof b);
  // Zero or less leaves libsrt's own buffer size.
  if (opt_.SendBuf > 0) set(SRTO_SNDBUF, opt_.SendBuf);
  if (opt_.RecvBuf > 0) set(SRTO_RCVBUF, opt_.RecvBuf);
  // Required encryption refuses an unencrypted caller in the handshake; otherwise both kinds
  // are admitted and the key state is checked after the accept.
  b = so_.RequireEncrypt;
  srt_setsockflag(ln_, SRTO_ENFORCEDENCRYPTION, &b, sizeof b);
  // Nothing may block the loop: accepting, reading and sending all return at once when there is
  // nothing to do.
  b = false;
  srt_setsockflag(ln_, SRTO_RCVSYN, &b, sizeof b);
  srt_setsockflag(ln_, SRTO_SNDSYN, &b, sizeof b);
  if (srt_bind(ln_, reinterpret_cast<sockaddr*>(&ss), len) == SRT_ERROR || srt_listen(ln_, 128) == SRT_ERROR) {
    // The text is fetched before srt_close, which could replace it. Resetting ln_ then leaves
    // Dispose() nothing to close.
    auto err = LastError("srt listen");
    srt_close(ln_);
    ln_ = SRT_INVALID_SOCK;
    return err;
  }
  srt_listen_callback(ln_, &Server::listenCallback, this);
  sockaddr_storage bound;
  int blen = sizeof bound;
  // Read back because a configured port 0 becomes a real one only with the bind. The sessions'
  // URLs are built from this address.
  if (srt_getsockname(ln_, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    boundAddr_ = AddrText(reinterpret_cast<sockaddr*>(&bound));
  }
  loop_ = std::make_shared<Loop>();
  loop_->Start();
  loop_->Add(ln_, SRT_EPOLL_IN | SRT_EPOLL_ERR, [this](int) { onAccept(); });
  base::Log().Infof("start srt server listen. addr={}", addr_);
  return {};
}

// Can be repeated, and works after a failed Listen(), when there is neither a socket nor a loop.
// Sessions share ownership of the loop, so the object outlives the server for as long as they need
// it.
void Server::Dispose() {
  if (ln_ != SRT_INVALID_SOCK) {
    loop_->Remove(ln_);
    srt_close(ln_);
    ln_ = SRT_INVALID_SOCK;
  }
  if (loop_) loop_->Stop();
}

// libsrt calls this during the handshake, before the connection can be accepted; -1 refuses the
// caller. The passphrase has to be set here because the keys are settled in the same handshake.
int Server::listenCallback(void* opaq, SRTSOCKET ns, int, const struct sockaddr*, const char* sid) {
  auto* self = static_cast<Server*>(opaq);
  StreamInfo info = GetStreamInfo(sid ? std::string_view(sid) : std::string_view());
  if (info.Mode == StreamMode::Reject) return -1;
  // SRT takes no passphrase under 10 characters. A shorter one is left unset, and accepted() then
  // turns away callers that encrypt.
  if (self->passphrase_.size() >= 10) {
    if (srt_setsockflag(ns, SRTO_PASSPHRASE, self->passphrase_.data(), static_cast<int>(self->passphrase_.size())) ==
        SRT_ERROR)
      return -1;
  }
  return 0;
}

void Server::onAccept() {
  // One event may stand for several waiting callers, so accepting goes on until none is left.
  while (true) {
    sockaddr_storage peer;
    int plen = sizeof peer;
    SRTSOCKET ns = srt_accept(ln_, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (ns == SRT_INVALID_SOCK) return;
    accepted(ns, AddrText(reinterpret_cast<sockaddr*>(&peer)));
  }
}

void Server::accepted(SRTSOCKET ns, const std::string& remote) {
  // A stream id has at most 512 characters; the last byte stays zero.
  char sid[513] = {0};
  int sidLen = sizeof sid - 1;
  if (srt_getsockflag(ns, SRTO_STREAMID, sid, &sidLen) == SRT_ERROR) sidLen = 0;
  std::string rawSid(sid, static_cast<size_t>(std::max(sidLen, 0)));
  StreamInfo info = GetStreamInfo(rawSid);
  int rcv = KmState(ns, SRTO_RCVKMSTATE), snd = KmState(ns, SRTO_SNDKMSTATE);
  // Either direction with a wrong or missing key condemns the connection.
  bool bad = rcv == SRT_KM_S_BADSECRET || snd == SRT_KM_S_BADSECRET || rcv == SRT_KM_S_NOSECRET ||
             snd == SRT_KM_S_NOSECRET;
  info.Encrypt = rcv == SRT_KM_S_SECURED || snd == SRT_KM_S_SECURED;
  if (bad && passphrase_.size() < 10) {
    base::Log().Errorf("accept encrypt request, but passphrase is too short, passphrase len:{}", passphrase_.size());
  }
  // Closed before a session exists, so the observer never hears of it. With RequireEncrypt, two
  // unsecured states are enough to end up here.
  if (info.Mode == StreamMode::Reject || bad || (so_.RequireEncrypt && !info.Encrypt)) {
    srt_close(ns);
    return;
  }
  base::Log().Infof("accept a srt connection. remoteAddr={}, localAddr={}", remote, boundAddr_);
  // The secret stays out of the URL that logs and events show.
  std::string url = fmt::format("srt://{}?streamid={}", boundAddr_, RedactStreamId(rawSid));
  base::UrlContext ctx = base::ParseSrtUrl(url, info.StreamName);
  // RawQuery is replaced by the secret alone, so the observer can check it there while Url keeps
  // the redacted form.
  if (!info.Secret.empty()) ctx.RawQuery = "vaz_secret=" + info.Secret;
  // The session keeps the same executor that start() is posted to, so start() is ahead of anything
  // the session posts later.
  Post post = so_.SessionPoster();
  if (info.Mode == StreamMode::Publish) {
    auto s = std::make_shared<PubSession>(loop_, ns, info.Encrypt, std::move(ctx), remote, post);
    post([s, obs = observer_] { s->start(obs); });
  } else {
    auto s = std::make_shared<SubSession>(loop_, ns, info.Encrypt, 4, std::move(ctx), remote, post);
    post([s, obs = observer_] { s->start(obs); });
  }
}

}  // namespace srt

// libsrt holds handshake packets of callers that went away during their handshake until its
// own clean-up, which this process never runs (its threads may outlive ours): the leak check
// at exit must not count what libsrt itself still holds.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libsrt.so\n"; }
#endif
