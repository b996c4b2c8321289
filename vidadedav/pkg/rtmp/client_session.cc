/*
 * Runs the client end of an RTMP or RTMPS connection, for publishing or playing. Do parses the
 * URL, dials, shakes hands and sends connect; from then on the server's replies drive the
 * start-up, as doMsg routes each one to a handler that answers with the next command. Handlers run
 * inside the parser's callback and cannot await, so their answers wait in out_ until flushOut
 * writes them. They report back through authRetry_, statusErr_ and hasNotifyDoResultSucc_, which
 * connectOnce checks between reads. After success runReadLoop goes on with the same readOnce until
 * an error ends the session.
 */
#include "vidadedav/pkg/rtmp/client_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/rtmp/amf0.h"
#include "vidadedav/pkg/rtmp/server_session.h"
#include "vidadedav/pkg/rtmp/tls_handshake.h"
#include "vidadedav/utils/bele/bele.h"
#include "vidadedav/utils/connection/tls.h"

namespace rtmp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Error ErrClientStatus = Error::New("vaz.rtmp: server refused play or publish");
const Error ErrUnsafeUrl = Error::New("vaz.rtmp: url with control characters");
const Error ErrSchemeNotSupported = Error::New("vaz.rtmp: scheme not supported");
const Error ErrDoDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrUnknownMsgType = Error::New("vaz.rtmp: unknown message type");
const Error ErrTooManyAuthRounds = Error::New("vaz.rtmp: too many authentication rounds");

namespace {
// Above this the acknowledged sequence number starts again from the latest delta; see
// writeAcknowledgementIfNeeded.
constexpr uint32_t kSeqWrap = 0xF0000000;
// Asio errors come back as values beside the result instead of as exceptions, so the code has to
// be checked after the await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string Base64Md5(std::string_view in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
  // Base64 takes 4 characters for 3 bytes, and EVP_EncodeBlock adds a closing zero: a 16-byte
  // digest needs 4 * 6 + 1 = 25. The resize below drops the zero.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would not end.
  if (from.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

bool IsIpAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}
}  // namespace

// Reads key=value pairs separated by &. Unknown keys and pieces without a key are skipped, values
// are taken as they stand, and the last of several equal keys wins. A key missing from the text
// leaves the earlier value in info.
void parseAuthorityInfo(std::string_view text, AuthInfo& info) {
  size_t start = 0;
  for (;;) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Splitting at the first = keeps Base64 padding in the value: "salt=ab==" gives "ab==".
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      std::string_view k = piece.substr(0, eq), v = piece.substr(eq + 1);
      if (k == "challenge") info.challenge = v;
      else if (k == "salt") info.salt = v;
      else if (k == "opaque") info.opaque = v;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

// Two digests in a row: user, salt and password first, then that result with opaque and challenge.
// The server computes the same chain, so the order in which the parts are joined must not change.
std::string AdobeAuthResponse(const std::string& user, const std::string& password, const AuthInfo& info) {
  std::string hash = Base64Md5(user + info.salt + password);
  return Base64Md5(hash + info.opaque + info.challenge);
}

// Makes an app name or URL fit for the log: "live?authmod=adobe&user=bob&response=xy" becomes
// "live?authmod=adobe&user=***&response=***".
std::string RedactAuthApp(std::string_view app) {
  std::string out(app);
  for (std::string_view key : {"user=", "challenge=", "response=", "opaque="}) {
    for (size_t p = out.find(key); p != std::string::npos; p = out.find(key, p + 1)) {
      // A key counts only at the start or after ? or &, so "superuser=" is left alone.
      if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&') continue;
      size_t v = p + key.size(), end = out.find('&', v);
      out.replace(v, (end == std::string::npos ? out.size() : end) - v, "***");
    }
  }
  return out;
}

// With verify_peer the handshake fails when the server's certificate chain does not verify. The
// host name is a separate check, which dial adds for each connection.
TlsClientConfig NewDefaultTlsClientConfig() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

namespace {
// Loading the system roots is costly and, done by many sessions at once, races inside the TLS
// library: one context serves every rtmps session that brings none.
const TlsClientConfig& DefaultTlsClientConfig() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for it.
  static const TlsClientConfig config = NewDefaultTlsClientConfig();
  return config;
}
}  // namespace

// The caller's mod runs first, because the TLS context, the handshake variant and the buffer reuse
// below are chosen from the options it leaves behind.
ClientSession::ClientSession(base::SessionType t, std::function<void(ClientSessionOption&)> mod) : type_(t) {
  if (mod) mod(option_);
  if (!option_.TlsConfig) option_.TlsConfig = DefaultTlsClientConfig();
  if (option_.HandshakeComplexFlag) hc_ = std::make_unique<HandshakeClientComplex>();
  else hc_ = std::make_unique<HandshakeClientSimple>();
  chunkComposer_.SetReuseBufferFlag(option_.ReuseReadMessageBufferFlag);
  sessionStat_ = base::NewBasicSessionStat(t, "");
  log_ = Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this)));
  log_.Infof("[{}] lifecycle new rtmp ClientSession. session={}", UniqueKey(), static_cast<const void*>(this));
}

// Does nothing more if the session was disposed before. While runReadLoop runs it holds a
// shared_ptr, so destruction cannot overtake the loop.
ClientSession::~ClientSession() { dispose({}); }

void ClientSession::SetLog(vorniklog::Logger l) {
  log_ = l;
  packer_.SetLog(std::move(l));
}

bool ClientSession::isPush() const { return sessionStat_.BaseType() == base::SessionBaseTypePushStr; }

// Returns a copy of the pointer taken under the lock, so the connection outlives a caller's await
// even when an authentication retry replaces conn_. It is null until a dial has succeeded.
std::shared_ptr<connection::Connection> ClientSession::currentConn() {
  std::lock_guard lk(mu_);
  return conn_;
}

std::string ClientSession::AppName() {
  std::lock_guard lk(mu_);
  return appName_;
}
std::string ClientSession::StreamName() { return urlCtx_.LastItemOfPath; }
std::string ClientSession::RawQuery() { return urlCtx_.RawQuery; }
std::string ClientSession::Url() { return urlCtx_.RawUrlWithoutUserInfo; }

base::StatSession ClientSession::GetStat() { return sessionStat_.GetStatWithConn(currentConn().get()); }
std::pair<bool, bool> ClientSession::IsAlive() { return sessionStat_.IsAliveWitchConn(currentConn().get()); }
void ClientSession::UpdateStat(uint32_t intervalSec) {
  if (auto c = currentConn()) sessionStat_.UpdateStatWitchConn(*c, intervalSec);
}

std::string ClientSession::streamNameWithRawQuery() const {
  return urlCtx_.RawQuery.empty() ? urlCtx_.LastItemOfPath : fmt::format("{}?{}", urlCtx_.LastItemOfPath, urlCtx_.RawQuery);
}

// The first call closes the connection, later ones return an empty error. Before there is a
// connection it returns ErrSessionNotStarted, but disposed_ stays set, and a dial still under way
// sees it and gives up.
Error ClientSession::dispose(Error reason) {
  std::shared_ptr<connection::Connection> c;
  {
    std::lock_guard lk(mu_);
    if (disposed_) return {};
    disposed_ = true;
    c = conn_;
  }
  log_.Infof("[{}] lifecycle dispose rtmp ClientSession. err={}", UniqueKey(), reason ? reason.Text() : "<nil>");
  if (!c) return vornikerrors::Wrap(base::ErrSessionNotStarted);
  // Close is called with the lock released, so whatever it sets off may take mu_.
  return c->Close();
}

asio::awaitable<Error> ClientSession::Write(connection::Block b) {
  auto c = currentConn();
  if (!c) co_return vornikerrors::Wrap(base::ErrSessionNotStarted);
  co_return (co_await c->Write(std::move(b))).err;
}

asio::awaitable<Error> ClientSession::Flush() {
  auto c = currentConn();
  if (!c) co_return vornikerrors::Wrap(base::ErrSessionNotStarted);
  co_return co_await c->Flush();
}

asio::awaitable<Error> ClientSession::WaitChan() {
  auto c = currentConn();
  if (!c) co_return vornikerrors::Wrap(base::ErrSessionNotStarted);
  co_return co_await c->Done();
}

// Tries every queued block even after a failure and reports the first error. The loop suspends at
// each write, so nothing may add to out_ meanwhile; this holds because the handlers that queue
// replies run in the same coroutine, during Feed.
asio::awaitable<Error> ClientSession::flushOut() {
  Error err;
  auto c = currentConn();
  for (auto& b : out_) {
    auto w = co_await c->Write(connection::Block::Copy(b));
    if (w.err && !err) err = w.err;
  }
  out_.clear();
  co_return err;
}

// One read, its messages handled, then the replies written. An error from the parser or a handler
// comes before the read error, and that before a write error.
asio::awaitable<Error> ClientSession::readOnce() {
  auto c = currentConn();
  auto r = co_await c->Read(readBuf_);
  // Bytes that came with the end of the stream are still handled.
  Error err = chunkComposer_.Feed(std::span<const uint8_t>(readBuf_).first(r.n), [this](Stream& s) { return doMsg(s); });
  // A server that asks for authentication closes the connection right after its reply.
  if (!err && !authRetry_) err = r.err;
  // After a read error or an authentication request this connection is given up, so queued replies
  // are not written.
  Error werr = (r.err || authRetry_) ? Error{} : co_await flushOut();
  co_return err ? err : werr;
}

// Dials HostWithPort over TCP (and TLS for rtmps); the deadline bounds resolving,
// connecting and the TLS handshake.
asio::awaitable<Error> ClientSession::dial(std::optional<Clock::time_point> dl) {
  auto ex = co_await asio::this_coro::executor;
  log_.Infof("[{}] > tcp connect.", UniqueKey());
  sessionStat_.SetRemoteAddr(urlCtx_.HostWithPort);
  // Shared with the timer handler, which may still run after dial has returned and its frame is
  // gone.
  struct State {
    explicit State(asio::any_io_executor ex) : resolver(ex), sock(ex), timer(ex) {}
    tcp::resolver resolver;
    tcp::socket sock;
    asio::steady_timer timer;
    // fired means that the deadline struck, done that dial has ended and the timer no longer
    // matters.
    bool fired = false, done = false;
  };
  auto st = std::make_shared<State>(ex);
  if (dl) {
    st->timer.expires_at(*dl);
    st->timer.async_wait([st](boost::system::error_code ec) {
      // Cancelling the timer does not stop a handler that is already queued; it would arrive
      // without an error, and done turns it away.
      if (ec || st->done) return;
      st->fired = true;
      // Both calls make a pending resolve or connect return with an error, which wakes dial.
      st->resolver.cancel();
      boost::system::error_code ignore;
      st->sock.close(ignore);
    });
  }
  // Runs on every way out of dial, so no return path can leave the timer armed.
  struct Finish {
    std::shared_ptr<State> st;
    ~Finish() {
      st->done = true;
      st->timer.cancel();
    }
  } finish{st};
  auto [rec, eps] = co_await st->resolver.async_resolve(urlCtx_.Host, std::to_string(urlCtx_.Port), kTuple);
  // Checked before the error code, which would merely say that the operation was cancelled.
  if (st->fired) co_return vornikerrors::Wrap(ErrDoDeadlineExceeded);
  if (rec) co_return Error::New(fmt::format("dial tcp {}: {}", urlCtx_.HostWithPort, rec.message()));
  auto [cec, ep] = co_await asio::async_connect(st->sock, eps, kTuple);
  if (st->fired) co_return vornikerrors::Wrap(ErrDoDeadlineExceeded);
  if (cec) co_return Error::New(fmt::format("dial tcp {}: {}", urlCtx_.HostWithPort, cec.message()));
  std::vector<connection::ModOption> opts{[this](connection::Option& o) {
    o.ReadBufSize = option_.ReadBufSize;
    o.WriteChanFullBehavior = connection::WriteChanFullBehaviorBlock;
  }};
  std::shared_ptr<connection::Connection> c;
  if (urlCtx_.Scheme == "rtmps") {
    // The socket moves out of State, so the timer can no longer interrupt by closing it. The TLS
    // handshake therefore gets the deadline as an argument.
    auto tls = std::make_unique<connection::TlsSocket>(std::move(st->sock), *option_.TlsConfig);
    // A caller's context that turns verification off is respected; otherwise the certificate must
    // also match the host in the URL.
    if (option_.TlsConfig->native_handle() && SSL_CTX_get_verify_mode(option_.TlsConfig->native_handle()) != SSL_VERIFY_NONE)
      tls->set_verify_callback(asio::ssl::host_name_verification(urlCtx_.Host));
    // Server name indication carries host names, not IP addresses, and lets the server choose its
    // certificate.
    if (!IsIpAddress(urlCtx_.Host)) SSL_set_tlsext_host_name(tls->native_handle(), urlCtx_.Host.c_str());
    // HandshakeTls takes a fixed point in time, so "no deadline" becomes one a year ahead.
    auto hdl = dl.value_or(Clock::now() + std::chrono::hours(24 * 365));
    if (auto err = co_await HandshakeTls(*tls, asio::ssl::stream_base::client, hdl)) co_return err;
    c = connection::NewTls(std::move(tls), opts);
  } else {
    c = connection::New(std::move(st->sock), opts);
  }
  bool disposed;
  {
    std::lock_guard lk(mu_);
    // Reading disposed_ and storing conn_ under one lock leaves no gap: a dispose either finds the
    // new connection or is noticed here.
    disposed = disposed_;
    conn_ = c;
  }
  // A dispose that came while dialling closes what the dial opened.
  if (disposed) {
    c->Close();
    co_return vornikerrors::Wrap(connection::ErrClosedAlready);
  }
  if (dl) {
    // The same deadline goes on to cover the RTMP handshake and the start-up replies; Do lifts it
    // after success.
    c->SetReadDeadline(*dl);
    c->SetWriteDeadline(*dl);
  }
  co_return Error{};
}

// Exchanges the three handshake parts in a fixed order over the raw connection, before the chunk
// parser sees a byte.
asio::awaitable<Error> ClientSession::handshake() {
  auto c = currentConn();
  log_.Infof("[{}] > W Handshake C0+C1.", UniqueKey());
  if (auto w = co_await c->Write(hc_->WriteC0C1()); w.err) co_return w.err;
  std::vector<uint8_t> s0s1(kHandshakeC0C1Len), s2(kHandshakeC2Len);
  if (auto r = co_await c->ReadAtLeast(s0s1, s0s1.size()); r.err) co_return r.err;
  log_.Infof("[{}] < R Handshake S0+S1.", UniqueKey());
  // C2 answers the server's S1, so S0 and S1 must be read in before WriteC2.
  hc_->ReadS0S1(s0s1);
  log_.Infof("[{}] > W Handshake C2.", UniqueKey());
  if (auto w = co_await c->Write(hc_->WriteC2()); w.err) co_return w.err;
  // S2 has to be taken off the stream in full, or the chunk parser would read the rest of it as a
  // chunk header.
  if (auto r = co_await c->ReadAtLeast(s2, s2.size()); r.err) co_return r.err;
  log_.Infof("[{}] < R Handshake S2.", UniqueKey());
  co_return Error{};
}

// One connection of the start-up: dial, handshake, chunk size and connect, then replies
// until the start is confirmed, an authentication retry is asked for, or an error.
asio::awaitable<Error> ClientSession::connectOnce(Clock::time_point* dl) {
  std::optional<Clock::time_point> deadline;
  if (dl) deadline = *dl;
  if (auto err = co_await dial(deadline)) co_return err;
  if (auto err = co_await handshake()) co_return err;
  log_.Infof("[{}] > W SetChunkSize {}.", UniqueKey(), LocalChunkSize);
  // Sent before connect, because the server assumes 128-byte chunks until it is told otherwise.
  reply(packer_.writeProtocolControlMessage(1, LocalChunkSize));
  std::string app = AppName();
  std::string tcUrl = fmt::format("{}://{}/{}", urlCtx_.Scheme, urlCtx_.StdHost, app);
  log_.Infof("[{}] > W connect('{}'). tcUrl={}", UniqueKey(), RedactAuthApp(app), RedactAuthApp(RedactUrl(tcUrl)));
  // After an authentication round, app already holds the added query, and so does tcUrl.
  reply(packer_.writeConnect(app, tcUrl, isPush()));
  if (auto err = co_await flushOut()) co_return err;
  // A single read may bring several replies or part of one, so the flags the handlers set are
  // looked at after each read.
  while (!hasNotifyDoResultSucc_ && !authRetry_) {
    if (auto err = co_await readOnce()) co_return err;
    // Handlers record a refusal here while doMsg itself succeeds, so readOnce does not report it.
    if (statusErr_) co_return statusErr_;
  }
  co_return Error{};
}

asio::awaitable<Error> ClientSession::Do(std::string rawUrl) {
  // Control characters would let a caller's URL inject into commands or logs.
  for (unsigned char c : rawUrl)
    if (c < 0x20 || c == 0x7F) co_return vornikerrors::Wrap(ErrUnsafeUrl);
  log_.Debugf("[{}] Do. url={}", UniqueKey(), RedactUrl(rawUrl));
  std::optional<Clock::time_point> dl;
  // One point in time for the whole start-up: connections made again for authentication share it
  // and get no extra time.
  if (option_.DoTimeoutMs > 0) dl = Clock::now() + std::chrono::milliseconds(option_.DoTimeoutMs);
  auto parsed = base::ParseRtmpUrl(rawUrl);
  if (parsed.err) co_return parsed.err;
  urlCtx_ = parsed.ctx;
  if (urlCtx_.Scheme != "rtmp" && urlCtx_.Scheme != "rtmps")
    co_return Error::WithCause(fmt::format("{}. scheme={}", ErrSchemeNotSupported.Text(), urlCtx_.Scheme), ErrSchemeNotSupported);
  if (!IsSafeName(urlCtx_.PathWithoutLastItem) || !IsSafeName(urlCtx_.LastItemOfPath))
    co_return vornikerrors::Wrap(ErrInvalidName);
  {
    std::lock_guard lk(mu_);
    appName_ = urlCtx_.PathWithoutLastItem;
  }

  Error err;
  for (;;) {
    // Left set, it would make connectOnce leave its reply loop before reading anything.
    authRetry_ = false;
    err = co_await connectOnce(dl ? &*dl : nullptr);
    if (err || !authRetry_) break;
    // The server asked for authentication: a new connection with the rewritten app name.
    if (++authRounds_ > kMaxAuthRounds) {
      err = vornikerrors::Wrap(ErrTooManyAuthRounds);
      break;
    }
    if (auto c = currentConn()) c->Close();
    // What belonged to the old connection must go: a half-read chunk, the server's chunk size and
    // unsent replies. recvLastAck_ returns to 0 because the new connection counts its read bytes
    // from the start.
    chunkComposer_ = ChunkComposer();
    chunkComposer_.SetReuseBufferFlag(option_.ReuseReadMessageBufferFlag);
    out_.clear();
    recvLastAck_ = 0;
  }
  if (!err && !hasNotifyDoResultSucc_) err = vornikerrors::Wrap(connection::ErrClosedAlready);
  if (err) {
    // Past the deadline a failure can show up as a read, write or connect error; the caller gets
    // the one timeout error for all of them.
    if (dl && Clock::now() >= *dl) err = vornikerrors::Wrap(ErrDoDeadlineExceeded);
    dispose(err);
    co_return err;
  }
  auto c = currentConn();
  // The start-up deadline would otherwise end a running stream. The read and write timeouts set in
  // notifyDoResultSucc stay.
  c->SetReadDeadline(std::nullopt);
  c->SetWriteDeadline(std::nullopt);
  // The loop receives its own shared_ptr, so the session lives until the loop ends even if the
  // owner lets go. The session must itself be held by a shared_ptr for this.
  asio::co_spawn(co_await asio::this_coro::executor, runReadLoop(shared_from_this()),
                 [](std::exception_ptr e) { base::RecoverFrom(e); });
  co_return Error{};
}

// Reads until the first error, which includes the end of the stream, and passes it to dispose as
// the reason.
asio::awaitable<void> ClientSession::runReadLoop(std::shared_ptr<ClientSession> self) {
  Error err;
  for (;;) {
    if ((err = co_await self->readOnce())) break;
  }
  self->dispose(err);
}

// Acknowledges once half the window has come in since the last time: with a window of 5000000 that
// is at 2500000 bytes or more. A window of 0 or less sends none.
void ClientSession::writeAcknowledgementIfNeeded() {
  if (option_.PeerWinAckSize <= 0) return;
  uint64_t total = currentConn()->GetStat().ReadBytesSum;
  uint32_t delta = static_cast<uint32_t>(total - recvLastAck_);
  if (delta < static_cast<uint32_t>(option_.PeerWinAckSize / 2)) return;
  recvLastAck_ = total;
  // Added in 64 bits, so the comparison sees the true sum: 0xEFFFFFF0 + 0x20 = 0xF0000010 is above
  // kSeqWrap, and the number starts again at 0x20.
  uint64_t seq = uint64_t(seqNum_) + delta;
  seqNum_ = seq > kSeqWrap ? delta : static_cast<uint32_t>(seq);
  reply(packer_.writeAcknowledgement(seqNum_));
}

// Moves the connection from start-up to streaming when the server confirms play or publish.
// Repeated confirmations are ignored, so the connection is set up once and onDoResult runs once.
void ClientSession::notifyDoResultSucc() {
  if (hasNotifyDoResultSucc_) {
    log_.Warnf("[{}] has notified do result succ already, ignore it", UniqueKey());
    return;
  }
  hasNotifyDoResultSucc_ = true;
  auto c = currentConn();
  // A push's owner writes beside the reading task's control replies: a write queue keeps
  // their bytes from interleaving.
  if (option_.WriteChanSize > 0) c->ModWriteChanSize(option_.WriteChanSize);
  else if (isPush()) c->ModWriteChanSize(1);
  // A play session writes just small control replies, so only a push gets the write buffer.
  if (isPush()) c->ModWriteBufSize(option_.WriteBufSize);
  c->ModReadTimeoutMs(option_.ReadAvTimeoutMs);
  c->ModWriteTimeoutMs(option_.WriteAvTimeoutMs);
  // Runs inside the parser callback, before Do has returned and before the read loop is started.
  if (onDoResult) onDoResult();
}

// Receives each complete message from the parser. A returned error ends Feed and with it the
// start-up or the read loop, so messages that can be ignored return an empty one.
Error ClientSession::doMsg(Stream& s) {
  writeAcknowledgementIfNeeded();
  switch (s.header.MsgTypeId) {
    case 1:
    case 5:
    case 6:
      return doProtocolControlMessage(s);
    case 3: {
      auto p = s.msg.Bytes();
      if (p.size() < 4) return NewErrRtmpShortBuffer(4, p.size(), "ClientSession::doAck");
      log_.Infof("[{}] < R Acknowledgement. ignore. sequence number={}.", UniqueKey(), bele::BeUint32(p.data()));
      return {};
    }
    case 4:
      return doUserControl(s);
    case 8:
    case 9:
      // Without a callback audio and video are dropped; toAvMsg gives the receiver a payload that
      // stays valid after this call.
      if (onReadRtmpAvMsg) onReadRtmpAvMsg(s.toAvMsg());
      return {};
    case 18:
      return doDataMessageAmf0(s);
    case 20:
      return doCommandMessage(s);
    default:
      log_.Errorf("[{}] read unknown message. typeid={}, {}", UniqueKey(), s.header.MsgTypeId, s.toDebugString());
      return Error::WithCause(fmt::format("{}. typeid={}", ErrUnknownMsgType.Text(), s.header.MsgTypeId), ErrUnknownMsgType);
  }
}

Error ClientSession::doProtocolControlMessage(Stream& s) {
  auto p = s.msg.Bytes();
  // The length comes from the server, so it is checked before four bytes are read.
  if (p.size() < 4) return NewErrRtmpShortBuffer(4, p.size(), "ClientSession::doProtocolControlMessage");
  uint32_t v = bele::BeUint32(p.data());
  switch (s.header.MsgTypeId) {
    case 1:
      // The composer has applied the new size by itself; this is for the log.
      log_.Infof("[{}] < R Set Chunk Size {}.", UniqueKey(), v);
      break;
    case 5:
      // The option is a signed int: 0xFFFFFFFF stored as it is would become negative and switch
      // acknowledgements off.
      option_.PeerWinAckSize = static_cast<int>(std::min<uint32_t>(v, INT32_MAX));
      log_.Infof("[{}] < R Window Acknowledgement Size: {}", UniqueKey(), option_.PeerWinAckSize);
      break;
    default:
      log_.Warnf("[{}] < R Set Peer Bandwidth. ignore.", UniqueKey());
  }
  return {};
}

// The body is a 2-byte event type followed by its data. Type 6 is a ping, whose four data bytes go
// back unchanged in the response; other events are ignored.
Error ClientSession::doUserControl(Stream& s) {
  auto p = s.msg.Bytes();
  if (p.size() < 2) return NewErrRtmpShortBuffer(2, p.size(), "ClientSession::doUserControl");
  if (bele::BeUint16(p.data()) == 6) {
    if (p.size() < 6) return NewErrRtmpShortBuffer(6, p.size(), "ClientSession::doUserControl");
    reply(packer_.writePingResponse(bele::BeUint32(p.data() + 2)));
    return {};
  }
  // The count keeps a server that sends many such events from filling the log.
  if (++debugLogReadUserCtrlMsgCount_ <= kDebugLogReadUserCtrlMsgMax)
    log_.Warnf("[{}] read user control message, ignore. buf={}", UniqueKey(), base::HexDumpPrefix(p, 32));
  return {};
}

Error ClientSession::doDataMessageAmf0(Stream& s) {
  // The name is read without Skip, so the callback below still gets the whole body, name included.
  auto name = amf0::ReadString(s.msg.Bytes());
  if (name.err) return name.err;
  if (name.value == "|RtmpSampleAccess") {
    log_.Debugf("[{}] < R |RtmpSampleAccess, ignore.", UniqueKey());
    return {};
  }
  if (onReadRtmpAvMsg) onReadRtmpAvMsg(s.toAvMsg());
  return {};
}

// Takes the command name and transaction id off the message, so the handlers start reading at the
// value after them. Unknown commands are logged and do not end the session.
Error ClientSession::doCommandMessage(Stream& s) {
  auto name = amf0::ReadString(s.msg.Bytes());
  if (name.err) return name.err;
  s.msg.Skip(name.n);
  auto tid = amf0::ReadNumber(s.msg.Bytes());
  if (tid.err) return tid.err;
  s.msg.Skip(tid.n);
  if (name.value == "_result") return doResultMessage(s, static_cast<int>(tid.value));
  if (name.value == "_error") return doErrorMessage(s);
  if (name.value == "onStatus") return doOnStatusMessage(s);
  if (name.value == "onBWDone") {
    log_.Warnf("[{}] < R onBWDone. ignore.", UniqueKey());
    return {};
  }
  log_.Errorf("[{}] read unknown command message. cmd={}, {}", UniqueKey(), name.value, s.toDebugString());
  return {};
}

// The transaction id tells which request is answered: 1 is connect, 2 is createStream. Each
// success sends the next command, so the chain runs connect, createStream, then publish or play.
Error ClientSession::doResultMessage(Stream& s, int tid) {
  if (tid == 1) {
    auto props = amf0::ReadObject(s.msg.Bytes());
    if (props.err) return props.err;
    s.msg.Skip(props.n);
    auto info = amf0::ReadObject(s.msg.Bytes());
    if (info.err) return info.err;
    auto [code, err] = info.value.FindString("code");
    if (err) return err;
    if (code != "NetConnection.Connect.Success") {
      log_.Errorf("[{}] unknown code. code={}", UniqueKey(), code);
      return {};
    }
    log_.Infof("[{}] < R _result(\"NetConnection.Connect.Success\").", UniqueKey());
    log_.Infof("[{}] > W createStream().", UniqueKey());
    reply(packer_.writeCreateStream());
    return {};
  }
  if (tid == 2) {
    auto null = amf0::ReadNull(s.msg.Bytes());
    if (null.err) return null.err;
    s.msg.Skip(null.n);
    auto sid = amf0::ReadNumber(s.msg.Bytes());
    if (sid.err) return sid.err;
    // AMF0 numbers are doubles. Going through int64_t keeps a negative value defined, which a
    // direct conversion to an unsigned type would not.
    uint32_t streamId = static_cast<uint32_t>(static_cast<int64_t>(sid.value));
    log_.Infof("[{}] < R _result().", UniqueKey());
    if (isPush()) {
      log_.Infof("[{}] > W publish('{}').", UniqueKey(), streamNameWithRawQuery());
      reply(packer_.writePublish(AppName(), streamNameWithRawQuery(), streamId));
    } else {
      log_.Infof("[{}] > W play('{}').", UniqueKey(), streamNameWithRawQuery());
      reply(packer_.writePlay(streamNameWithRawQuery(), streamId));
    }
    return {};
  }
  log_.Errorf("[{}] unknown tid. tid={}", UniqueKey(), tid);
  return {};
}

Error ClientSession::doOnStatusMessage(Stream& s) {
  auto null = amf0::ReadNull(s.msg.Bytes());
  if (null.err) return null.err;
  s.msg.Skip(null.n);
  auto obj = amf0::ReadObject(s.msg.Bytes());
  if (obj.err) return obj.err;
  auto [code, err] = obj.value.FindString("code");
  if (err) return err;
  // Only the code that fits this session's direction confirms the start, so a play status does not
  // complete a push.
  const char* want = isPush() ? "NetStream.Publish.Start" : "NetStream.Play.Start";
  if (code == want) {
    log_.Infof("[{}] < R onStatus('{}').", UniqueKey(), want);
    notifyDoResultSucc();
    return {};
  }
  log_.Warnf("[{}] read on status message but code field unknown. code={}", UniqueKey(), code);
  // A refusal ends the start-up at once instead of at the deadline.
  if (!hasNotifyDoResultSucc_ &&
      (code.find("Failed") != std::string::npos || code.find("Rejected") != std::string::npos ||
       code.find("BadName") != std::string::npos || code == "NetStream.Play.StreamNotFound"))
    statusErr_ = Error::WithCause(fmt::format("{}. code={}", ErrClientStatus.Text(), code), ErrClientStatus);
  return {};
}

// For a push, _error may be a request for authentication, so its description goes to
// dealErrorMessage. A play session takes it as a refusal, kept in statusErr_ for connectOnce while
// the start-up lasts.
Error ClientSession::doErrorMessage(Stream& s) {
  auto null = amf0::ReadNull(s.msg.Bytes());
  if (null.err) return null.err;
  s.msg.Skip(null.n);
  auto obj = amf0::ReadObject(s.msg.Bytes());
  if (obj.err) return obj.err;
  if (!isPush()) {
    if (!hasNotifyDoResultSucc_) statusErr_ = Error::WithCause(fmt::format("{}. _error", ErrClientStatus.Text()), ErrClientStatus);
    return {};
  }
  auto [desc, err] = obj.value.FindString("description");
  if (err) return err;
  return dealErrorMessage(desc);
}

// Answers the two steps of the authentication by rewriting the app name for the next connection.
// The first request names no challenge and gets the user name; the second brings salt, challenge
// and opaque and gets the computed response. Other descriptions are errors.
Error ClientSession::dealErrorMessage(const std::string& description) {
  const std::string& user = urlCtx_.Username;
  const std::string& password = urlCtx_.Password;
  std::string app = AppName();
  if (description.find("code=403 need auth") != std::string::npos) {
    // App "live" with stream "s" and user "bob" becomes "live/s?authmod=adobe&user=bob".
    app = fmt::format("{}/{}?authmod=adobe&user={}", app, urlCtx_.LastItemOfPath, user);
  } else if (description.find("?reason=needauth") != std::string::npos) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t c = description.find(':', start);
      parts.push_back(description.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) break;
      start = c + 1;
    }
    // The text must split at its colons into exactly three parts, of which the third holds the
    // parameters.
    if (parts.size() != 3) return Error::New(fmt::format("inavlid message: {}", RedactAuthApp(description)));
    std::string rest = parts[2];
    std::erase(rest, ' ');
    ReplaceAll(rest, fmt::format("?reason=needauth&user={}&", user), "");
    parseAuthorityInfo(rest, authInfo_);
    std::string response = AdobeAuthResponse(user, password, authInfo_);
    // Extends the name stored in the first step, which already ends in authmod and user.
    app = fmt::format("{}&challenge={}&response={}&opaque={}", app, authInfo_.challenge, response, authInfo_.opaque);
  } else {
    return Error::New(fmt::format("invalid errmessage: {}", RedactAuthApp(description)));
  }
  log_.Infof("[{}] < R _error(). authentication asked, connect again. app={}", UniqueKey(), RedactAuthApp(app));
  {
    std::lock_guard lk(mu_);
    appName_ = app;
  }
  // The flag with an empty error makes connectOnce stop cleanly, and Do then dials again with the
  // new app name.
  authRetry_ = true;
  return {};
}

}  // namespace rtmp
