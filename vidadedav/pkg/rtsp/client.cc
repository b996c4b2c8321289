/*
 * Runs the client side of an RTSP pull as coroutines on one executor. Pull starts the time limit
 * and calls doPull, which dials, sends OPTIONS and DESCRIBE, sets up the tracks and asks for PLAY;
 * every request goes through request and writeCmd, which add the sequence number, session and
 * credentials. After that keepAlive writes at intervals while Wait reads the control connection,
 * and media found there goes to the receive session. Dispose may come from another thread at any
 * point: it sets disposed_ and closes the connection or cancels the dial, which makes the waiting
 * coroutine return.
 */
#include "vidadedav/pkg/rtsp/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/rtsp/log.h"
#include "vidadedav/pkg/rtsp/transport.h"
#include "vidadedav/utils/vorniknet/udp.h"

namespace rtsp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as a value instead of an exception, so a cancelled wait is an ordinary result
// here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int64_t kWriteQueueSize = 64;

// One pool for all pull sessions of the process, created at the first UDP SETUP.
vorniknet::AvailUdpConnPool& ClientUdpPool() {
  static vorniknet::AvailUdpConnPool pool(30000, 60000);
  return pool;
}

using Headers = std::vector<std::pair<std::string, std::string>>;
std::pair<std::string, std::string> Hdr(std::string k, std::string v) { return {std::move(k), std::move(v)}; }

std::string JoinHostPort(const std::string& host, uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}
}  // namespace

// The lookup and the connect are started with plain handlers and waited for on a timer that
// their completion, the pull's limit (through Dispose) or Dispose itself ends: a system
// resolver or a camera that drops connection attempts cannot hold the pull past its limit.
struct PullSession::DialState {
  explicit DialState(asio::any_io_executor ex) : resolver(ex), sock(ex), wake(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  asio::steady_timer wake;
  // The handlers set done and Cancel sets cancelled, all on the pull's executor, so the flags need
  // no lock.
  bool done = false, cancelled = false;
  boost::system::error_code ec;
  tcp::resolver::results_type eps;

  // Has to run on the pull's executor. The flag is set before the timer is cancelled, so Wait
  // finds the reason when it wakes. The aborted handlers still run afterwards and write into this
  // state, which they keep alive through their own pointer.
  void Cancel() {
    cancelled = true;
    resolver.cancel();
    boost::system::error_code ignore;
    sock.close(ignore);
    wake.cancel();
  }
  // Until the started operation completed or Cancel ran; false after Cancel.
  asio::awaitable<bool> Wait() {
    // The flags are tested before each sleep because the operation may already have completed. The
    // timer never expires by itself; cancelling it is the wake-up signal, and the loop tells a
    // real completion from any other wake-up.
    while (!done && !cancelled) {
      wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake.async_wait(kTuple);
    }
    // A cancel wins even when the operation completed as well.
    co_return !cancelled;
  }
};

PullSession::PullSession(asio::any_io_executor ex, logic::IRtspInObserver* observer, PullSessionOption opt)
    : ex_(std::move(ex)), opt_(opt), log_(Log()) {
  // Receiver reports of interleaved tracks go back on the control connection. The receive side
  // calls this only from this session's own reads, so the session is alive.
  in_ = std::make_shared<BaseInSession>(ex_, base::SessionTypeRtspPull,
                                        [this](std::span<const uint8_t> b, int ch) { return writeInterleaved(b, ch); });
  // in_ has to exist before this and before the log line, since the session's key comes from it.
  in_->SetObserverNow(observer);
  log_.Infof("[{}] lifecycle new rtsp PullSession. session={}", in_->UniqueKey(), static_cast<const void*>(this));
}

PullSession::~PullSession() = default;

Error PullSession::Dispose() {
  // The first caller does the work; later calls, including the one Pull or Wait makes itself,
  // return at once.
  if (disposed_.exchange(true)) return {};
  log_.Infof("[{}] lifecycle dispose rtsp PullSession. session={}", UniqueKey(), static_cast<const void*>(this));
  std::shared_ptr<connection::Connection> c;
  std::shared_ptr<DialState> d;
  {
    // The flag was set before this lock is taken, while dial and doPull test it under the same
    // lock before they store their pointer. Either the pointer is found here or they see the flag
    // and stop, so no connection slips through. The pointers are copied out so that closing
    // happens without the lock held.
    std::lock_guard lk(connMu_);
    c = conn_;
    d = dial_.lock();
  }
  if (c) (void)c->Close();
  // The lookup and the connect belong to the pull's loop.
  if (d) asio::post(ex_, [d] { d->Cancel(); });
  (void)in_->Dispose();
  return {};
}

asio::awaitable<Error> PullSession::Pull(std::string rawUrl) {
  // Keeps the session alive while this coroutine is suspended, even if the caller drops its
  // pointer.
  auto self = shared_from_this();
  log_.Debugf("[{}] pull. url={}", UniqueKey(), base::ParseRtspUrl(rawUrl).ctx.RawUrlWithoutUserInfo);
  // The whole sequence up to PLAY within the time limit: the timer ends the connection.
  auto timer = std::make_shared<asio::steady_timer>(ex_);
  // The timer's handler holds a weak pointer, so a waiting timer does not prolong the session's
  // life.
  std::weak_ptr<PullSession> w = self;
  // Shared with the handler, which may run after this coroutine has finished.
  auto timedOut = std::make_shared<bool>(false);
  if (opt_.PullTimeoutMs > 0) {
    timer->expires_after(std::chrono::milliseconds(opt_.PullTimeoutMs));
    timer->async_wait([w, timedOut](const boost::system::error_code& ec) {
      if (ec) return;
      *timedOut = true;
      // Disposing closes the connection or cancels the dial, so doPull returns with some error of
      // its own. That error is replaced below by the timeout text.
      if (auto s = w.lock()) (void)s->Dispose();
    });
  }
  Error err = co_await doPull(std::move(rawUrl));
  timer->cancel();
  // Tested first, as the timeout is the cause of whatever doPull reported. It also turns a success
  // into an error when the limit struck just as PLAY was answered, because the session is disposed
  // by then.
  if (*timedOut) err = Error::New(fmt::format("rtsp pull timeout after {}ms", opt_.PullTimeoutMs));
  // A Dispose from elsewhere can arrive after the last step succeeded; the caller must not be told
  // that the pull is running.
  if (!err && disposed_.load()) err = base::ErrSessionNotStarted;
  if (err) {
    (void)Dispose();
    co_return err;
  }
  // Keep-alives start after PLAY has succeeded, so they never fall between the requests of the
  // sequence above.
  asio::co_spawn(ex_, keepAlive(), [self](std::exception_ptr e) { base::RecoverFrom(e); });
  co_return Error{};
}

asio::awaitable<Error> PullSession::doPull(std::string rawUrl) {
  auto parsed = base::ParseRtspUrl(rawUrl);
  if (parsed.err) co_return parsed.err;
  url_ = parsed.ctx;
  // TLS pulls are not offered; an rtsps address never falls back to plain TCP.
  if (url_.Scheme != "rtsp") {
    Error e = Error::New(fmt::format("rtsp pull: scheme not supported. scheme={}", url_.Scheme));
    co_return e;
  }
  auto dialed = co_await dial();
  if (dialed.err) co_return dialed.err;
  {
    std::lock_guard lk(connMu_);
    // Dispose may have run between the end of the dial and this point. It found no connection to
    // close then, so the new one must not be stored.
    if (disposed_.load()) co_return base::ErrSessionNotStarted;
    // Keep-alives and receiver reports write beside the requests: the queue orders them.
    conn_ = connection::New(std::move(*dialed.sock), {[](connection::Option& o) {
                              o.ReadBufSize = 1024;
                              o.WriteChanSize = kWriteQueueSize;
                            }});
  }
  in_->SetRemoteAddr(conn_->RemoteAddr());
  const std::string base = url_.RawUrlWithoutUserInfo;

  // (literals stay out of the expressions that suspend: g++ 12 cannot keep them in the frame)
  const std::string kOptions = "OPTIONS", kDescribe = "DESCRIBE", kPlay = "PLAY";
  Headers none, accept = {Hdr("Accept", "application/sdp")}, range = {Hdr("Range", "npt=0.000-")};
  auto [opts, oerr] = co_await request(kOptions, base, none);
  if (oerr) co_return oerr;
  // Remembered for keepAlive, which picks its method by it.
  getParameterSupported_ = opts.Header("Public").find("GET_PARAMETER") != std::string::npos;

  auto [desc, derr] = co_await request(kDescribe, base, accept);
  if (derr) co_return derr;
  auto ctx = sdp::ParseSdp2LogicContext(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(desc.Body.data()), desc.Body.size()));
  if (!ctx) co_return ctx.error();
  // The receive session gets the description before any SETUP hands it a track's transport.
  in_->InitWithSdp(*ctx);

  // Video first, then audio; a track without a control string is not set up.
  std::vector<std::string> uris;
  if (ctx->HasVideoAControl()) uris.push_back(ctx->MakeVideoSetupUri(base));
  if (ctx->HasAudioAControl()) uris.push_back(ctx->MakeAudioSetupUri(base));
  // A PLAY without a set-up track only earns a 454.
  if (uris.empty()) co_return Error::New("rtsp pull: the SDP offers no track to set up");
  for (const auto& uri : uris) {
    Error err;
    if (opt_.OverTcp) {
      err = co_await setupTcp(uri);
    } else {
      err = co_await setupUdp(uri);
    }
    // When the second transport is refused with 461 too, err keeps that value and the pull ends
    // below.
    if (err.Is(ErrUnsupportedTransport)) {
      // The server's 461: the other transport, for this and every later track.
      if (opt_.OverTcp) {
        err = co_await setupUdp(uri);
      } else {
        err = co_await setupTcp(uri);
      }
      // Switched once the other transport has worked. With OverTcp false and a 461 for video,
      // video is set up over TCP, the flag becomes true and audio asks for TCP straight away.
      // readLoop chooses its time limit by the same flag.
      if (!err) opt_.OverTcp = !opt_.OverTcp;
    }
    if (err) co_return err;
  }
  in_->WriteRtpRtcpDummy();
  auto [play, perr] = co_await request(kPlay, base, range);
  if (perr) co_return perr;
  // Any 2xx code counts as success; a 454, for example, ends the pull with the code in the error.
  if (!play.Item2.starts_with("2")) {
    Error e = Error::New(fmt::format("rtsp PLAY refused. code={}", play.Item2));
    co_return e;
  }
  co_return Error{};
}

asio::awaitable<PullSession::Dialed> PullSession::dial() {
  // Shared with the handlers, which can run after this coroutine has returned because of a cancel.
  auto d = std::make_shared<DialState>(ex_);
  {
    std::lock_guard lk(connMu_);
    // Tested under the lock that Dispose takes, so a dial either becomes visible to Dispose or
    // does not start.
    if (disposed_.load()) co_return Dialed{{}, base::ErrSessionNotStarted};
    dial_ = d;
  }
  // Clears dial_ on every return from here on. It is declared after the block above has released
  // the lock, which its destructor takes again.
  struct Forget {
    PullSession& s;
    ~Forget() {
      std::lock_guard lk(s.connMu_);
      s.dial_.reset();
    }
  } forget{*this};
  d->done = false;
  // The address and port are resolved in the background; the handler stores the result before it
  // sets done and wakes Wait.
  d->resolver.async_resolve(url_.Host, std::to_string(url_.Port),
                            [d](const boost::system::error_code& ec, tcp::resolver::results_type eps) {
                              d->ec = ec;
                              d->eps = std::move(eps);
                              d->done = true;
                              d->wake.cancel();
                            });
  if (!co_await d->Wait()) co_return Dialed{{}, base::ErrSessionNotStarted};
  if (d->ec) co_return Dialed{{}, Error::New(fmt::format("dial tcp {}: {}", url_.HostWithPort, d->ec.message()))};
  // The lookup left this true. Without the reset the next Wait would return at once and an
  // unconnected socket would be handed on.
  d->done = false;
  // Tries the resolved addresses in turn until one connects; the error is set when none does.
  asio::async_connect(d->sock, d->eps, [d](const boost::system::error_code& ec, const tcp::endpoint&) {
    d->ec = ec;
    d->done = true;
    d->wake.cancel();
  });
  if (!co_await d->Wait()) co_return Dialed{{}, base::ErrSessionNotStarted};
  if (d->ec) co_return Dialed{{}, Error::New(fmt::format("dial tcp {}: {}", url_.HostWithPort, d->ec.message()))};
  // The connect handler has run by now, so nothing else uses the socket when it is moved out.
  co_return Dialed{std::move(d->sock), {}};
}

asio::awaitable<Error> PullSession::writeCmd(const std::string& method, const std::string& uri,
                                             std::vector<std::pair<std::string, std::string>> headers) {
  // A repeated request is a new request with its own number: a first try with CSeq 2 that meets a
  // 401 is sent again with CSeq 3.
  ++cseq_;
  headers.emplace_back("CSeq", std::to_string(cseq_));
  headers.emplace_back("User-Agent", base::UserAgent);
  // Empty until a challenge has been fed in, so the first request goes out without credentials.
  // Later ones carry them from the start.
  if (auto a = auth_.MakeAuthorization(method, url_.RawUrlWithoutUserInfo); !a.empty()) headers.emplace_back("Authorization", a);
  // The server gives the session name in its SETUP answer, so earlier requests go without this
  // header.
  if (!sessionId_.empty()) headers.emplace_back("Session", sessionId_);
  std::string req = PackRequest(method, uri, headers);
  log_.Debugf("[{}] > write {}. uri={}", UniqueKey(), method, uri);
  auto r = co_await conn_->Write(connection::Block::Copy(req));
  co_return r.err;
}

asio::awaitable<std::pair<Message, Error>> PullSession::request(std::string method, std::string uri,
                                                               std::vector<std::pair<std::string, std::string>> headers) {
  // The second attempt exists for a 401: it repeats the request with credentials made from the
  // server's challenge. The headers are passed by copy, so the second try does not carry the first
  // one's CSeq.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto err = co_await writeCmd(method, uri, headers)) co_return std::pair{Message{}, err};
    StreamItem item;
    // Frames that a server sends early are passed on; the answer is the next message.
    do {
      // The limit holds for each item read, so every media frame that arrives starts it afresh.
      // The bound on the whole sequence is the timer in Pull.
      if (auto err = co_await reader_.Next(conn_, item, std::chrono::milliseconds(kClientReadTimeoutMs)))
        co_return std::pair{Message{}, err};
      if (item.interleaved) in_->HandleInterleavedPacket(item.payload, item.channel);
    } while (item.interleaved);
    // Any code except 401 is returned without an error; judging a 461 or a 454 is up to the
    // caller.
    if (item.msg.Item2 != "401") co_return std::pair{std::move(item.msg), Error{}};
    // A second 401 means the credentials were refused, and without a user name there is nothing to
    // answer with.
    if (attempt == 1 || url_.Username.empty()) break;
    auth_.FeedWwwAuthenticate(item.msg.HeaderValues("WWW-Authenticate"), url_.Username, url_.Password);
  }
  co_return std::pair{Message{}, Error::WithCause(fmt::format("{}. unauthorized", ErrRtspGeneric.Text()), ErrRtspGeneric)};
}

asio::awaitable<Error> PullSession::setupUdp(const std::string& uri) {
  // Both sockets are obtained before the request because their port numbers have to stand in it.
  auto two = ClientUdpPool().Acquire2(ex_);
  if (two.err) co_return two.err;
  const std::string kSetup = "SETUP";
  Headers h = {Hdr("Transport", fmt::format("RTP/AVP/UDP;unicast;client_port={}-{}", two.port, two.port2))};
  auto [resp, err] = co_await request(kSetup, uri, h);
  if (err) co_return err;
  if (resp.Item2 == "461") co_return ErrUnsupportedTransport;
  // Cuts off parameters after the name: "42;timeout=60" becomes "42". Without a semicolon the
  // whole value stays.
  sessionId_ = resp.Header("Session").substr(0, resp.Header("Session").find(';'));
  // The ports the server sends from, RTP first and RTCP second. Without them there is no remote
  // end to give the sockets, so the SETUP fails.
  auto server = ParseTransport(resp.Header("Transport"), "server_port");
  if (!server) co_return server.error();
  boost::system::error_code ec;
  auto peer = asio::ip::make_address(conn_->RemoteAddr().substr(0, conn_->RemoteAddr().rfind(':')), ec);
  std::string host = peer.to_string();
  // Moves one acquired socket into a UDP connection whose remote end is the server's matching
  // port.
  auto mk = [&](std::optional<asio::ip::udp::socket>& s, uint16_t port) {
    return vorniknet::UdpConnection::New(ex_, {[&](vorniknet::UdpConnectionOption& o) {
                                           o.Conn = std::move(s);
                                           o.RAddr = JoinHostPort(host, port);
                                           o.MaxReadPacketSize = 1500;
                                         }});
  };
  auto [rtp, e1] = mk(two.conn, server->first);
  auto [rtcp, e2] = mk(two.conn2, server->second);
  // A track needs both connections, so if one could not be made the other is disposed.
  if (e1 || e2) {
    if (rtp) (void)rtp->Dispose();
    if (rtcp) (void)rtcp->Dispose();
    co_return e1 ? e1 : e2;
  }
  co_return in_->SetupWithConn(uri, std::move(rtp), std::move(rtcp), peer);
}

asio::awaitable<Error> PullSession::setupTcp(const std::string& uri) {
  // Each track takes the next pair: 0 and 1 for the first, 2 and 3 for the second. The counter
  // moves on before the answer is known, so a refused SETUP uses up its pair.
  const int c = channel_;
  channel_ += 2;
  const std::string kSetup = "SETUP";
  Headers h = {Hdr("Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", c, c + 1))};
  auto [resp, err] = co_await request(kSetup, uri, h);
  if (err) co_return err;
  if (resp.Item2 == "461") co_return ErrUnsupportedTransport;
  sessionId_ = resp.Header("Session").substr(0, resp.Header("Session").find(';'));
  co_return in_->SetupWithChannel(uri, c, c + 1);
}

namespace {
// Takes its arguments by value: the coroutine then owns the connection and the bytes until the
// write ends, even if the session is gone by then.
asio::awaitable<void> WriteQueued(std::shared_ptr<connection::Connection> c, connection::Block b) {
  (void)co_await c->Write(std::move(b));
}
}  // namespace

// Called from the receive side as a plain function that cannot wait, so the write is started as a
// coroutine of its own. An empty error means that the write was started, not that it succeeded.
Error PullSession::writeInterleaved(std::span<const uint8_t> packet, int channel) {
  auto c = conn_;
  if (!c) return base::ErrSessionNotStarted;
  // The packet is copied into a framed buffer because the caller's span need not outlive this
  // call.
  auto frame = std::make_shared<const std::vector<uint8_t>>(PackInterleaved(static_cast<uint8_t>(channel), packet));
  asio::co_spawn(ex_, WriteQueued(c, connection::Block(frame)), [](std::exception_ptr e) { base::RecoverFrom(e); });
  return {};
}

// Keep-alives without waiting for their answers (the read loop drops them); GET_PARAMETER
// where the server lists it, else OPTIONS, which every server answers.
asio::awaitable<void> PullSession::keepAlive() {
  auto self = shared_from_this();
  asio::steady_timer t(ex_);
  while (!disposed_.load()) {
    // The wait comes first, so the first keep-alive leaves one interval after PLAY.
    t.expires_after(std::chrono::milliseconds(kKeepAliveIntervalMs));
    auto [ec] = co_await t.async_wait(kTuple);
    // Dispose does not cancel this timer. The coroutine notices the flag at the next expiry and
    // holds the session until then, up to 10 seconds.
    if (ec || disposed_.load()) co_return;
    const std::string method = getParameterSupported_ ? "GET_PARAMETER" : "OPTIONS";
    Headers none;
    // A failed write ends the keep-alives alone; the end of the session is reported by the read
    // loop.
    if (co_await writeCmd(method, url_.RawUrlWithoutUserInfo, none)) co_return;
  }
}

asio::awaitable<Error> PullSession::readLoop() {
  for (;;) {
    StreamItem item;
    // Over TCP media keeps the connection busy; over UDP only keep-alive answers come.
    std::optional<std::chrono::milliseconds> limit;
    // Uses the transport finally agreed on, not the one first asked for. Over UDP the limit is
    // 10000 + 10000 = 20000 ms: one interval until the next keep-alive is sent and then the usual
    // time for its answer.
    if (opt_.OverTcp) limit = std::chrono::milliseconds(kClientReadTimeoutMs);
    else limit = std::chrono::milliseconds(kClientReadTimeoutMs + kKeepAliveIntervalMs);
    // The way out of the loop is a read error, a timeout or the closing of the connection by
    // Dispose.
    if (auto err = co_await reader_.Next(conn_, item, limit)) co_return err;
    if (item.interleaved) in_->HandleInterleavedPacket(item.payload, item.channel);
  }
}

asio::awaitable<Error> PullSession::Wait() {
  auto self = shared_from_this();
  Error err = co_await readLoop();
  // Must come before the Dispose call below, which sets the same flag. A flag that is already set
  // means the end was wanted, so the read error it caused is dropped.
  if (disposed_.load()) err = Error{};
  (void)Dispose();
  co_return err;
}

}  // namespace rtsp
