// The request loop of one RTSP connection.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstring>

#include "vidadedav/pkg/base/httpsub/websocket.h"
#include "vidadedav/pkg/base/httpsub/websocket_read.h"
#include "vidadedav/pkg/logic/group_sub_writer.h"
#include "vidadedav/pkg/rtsp/log.h"
#include "vidadedav/pkg/rtsp/server.h"
#include "vidadedav/pkg/rtsp/transport.h"
#include "vidadedav/utils/vorniknet/udp.h"

namespace rtsp {

namespace asio = boost::asio;

namespace {
// Serves one RTSP connection, plain or inside WebSocket: RunLoop reads one item at a time, handle
// answers requests, and interleaved packets go to the connection's publisher or player session.
// DESCRIBE makes the connection a player and ANNOUNCE a publisher, and SETUP then binds each track
// to interleaved channels or a UDP port pair. Answers and media share one writer queue, started
// before the first read, so they leave in the order they were queued. Before a deliberate close
// after a last answer, the loop queues an end mark and waits on Drain for it. When an idle player
// makes RunLoop return true, Park waits without a coroutine, and RunLoop can be entered again with
// the same writer.
constexpr size_t kWsPayloadMax = kMaxHeadBytes + kMaxBodyLen + 16;
// What a parked connection takes at once when bytes arrive (on the stack of the wake).
constexpr size_t kParkedReadMax = 4096;
// How long the last answer may take to leave before the connection closes anyway.
constexpr auto kLastAnswerWait = std::chrono::seconds(5);

// The function-local static is built on first use and shared by every session in the process, so
// all UDP SETUPs draw their port pairs from the same range.
vorniknet::AvailUdpConnPool& UdpPool() {
  static vorniknet::AvailUdpConnPool pool(30000, 60000);
  return pool;
}

// Cuts at the last colon, not the first, because an IPv6 host has colons of its own: "cam:554"
// gives "cam" and "[::1]:554" gives "::1". The brackets must go, since make_address does not
// accept them.
std::string HostOf(const std::string& hostPort) {
  size_t c = hostPort.rfind(':');
  std::string h = c == std::string::npos ? hostPort : hostPort.substr(0, c);
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  return h;
}
}  // namespace

std::string PeerAddrKey(const std::string& remoteAddr) {
  std::string h = HostOf(remoteAddr);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(h, ec);
  if (ec) return h;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// The writer's end: an empty datagram, which no packet ever is, marks the point after
// which the connection closes; the session waits for it to be reached.
struct ServerCommandSession::Drain {
  // Null until drainWrites begins to wait, so the writer has to test it before cancelling.
  std::unique_ptr<asio::steady_timer> timer;  // made by the wait, at the end
  bool reached = false;
};

namespace {
asio::awaitable<bool> WriteCommandItems(std::shared_ptr<ServerCommandSession::Drain> d,
                                        std::weak_ptr<ServerCommandSession> ws, std::vector<logic::SubItem> items);
}  // namespace

// One thing read from the connection: either a media packet (channel and payload) or a request
// (msg), told apart by interleaved. The WebSocket path fills in requests only.
struct ServerCommandSession::Item {
  bool interleaved = false;
  uint8_t channel = 0;
  std::vector<uint8_t> payload;
  Message msg;
};

// A null auth is replaced by a default ServerAuthConfig, so authConf_ can be read later without a
// null check. The writer is not started here: startWriter needs weak_from_this, which works only
// once a shared_ptr owns the session.
ServerCommandSession::ServerCommandSession(IServerObserver* observer, std::shared_ptr<connection::Connection> conn,
                                           bool isWebSocket, std::shared_ptr<const ServerAuthConfig> auth,
                                           CommandSessionGuard guard)
    : observer_(observer),
      conn_(std::move(conn)),
      isWebSocket_(isWebSocket),
      authConf_(auth ? std::move(auth) : std::make_shared<const ServerAuthConfig>()),
      guard_(std::move(guard)),
      uniqueKey_(base::GenUkRtspServerCommandSession()),
      drain_(std::make_shared<Drain>()) {
  log().Infof("[{}] lifecycle new rtsp ServerSession. session={}, laddr={}, raddr={}, iswebsocket:{}", uniqueKey_,
             static_cast<const void*>(this), conn_->LocalAddr(), conn_->RemoteAddr(), isWebSocket_);
}

ServerCommandSession::~ServerCommandSession() = default;

// The writer exists only after RunLoop has first run, so a session disposed of before that just
// closes its connection.
void ServerCommandSession::Dispose() {
  if (writer_) writer_->Close();
  (void)conn_->Close();
}

// Queues one media packet behind a channel header, in the same queue as the answers, so a frame
// can't land in the middle of an answer. The local copy of writer_ keeps the writer alive for the
// call. A push that is turned down is reported as a full queue, and the packet is not retried.
Error ServerCommandSession::WriteInterleavedPacket(std::span<const uint8_t> packet, int channel) {
  auto w = writer_;
  if (!w) return base::ErrSessionNotStarted;
  auto f = PackInterleaved(static_cast<uint8_t>(channel), packet);
  return w->PushBytes(connection::Block::Copy(f)) ? Error{} : connection::ErrWriteChanFull;
}

// Only queues the text and does not wait for it to be sent, which is why a caller about to close
// the connection must go through drainWrites. It uses writer_ unchecked and so must run after
// startWriter.
asio::awaitable<Error> ServerCommandSession::answer(std::string text) {
  // Logs the status line alone: the text is cut at its first carriage return.
  log().Debugf("[{}] > W {}", uniqueKey_, text.substr(0, text.find('\r')));
  if (!writer_->PushBytes(connection::Block::Copy(text)))
    co_return connection::ErrClosedAlready;
  co_return Error{};
}

// Sends the pending DESCRIBE answer once the stream's SDP is known, either at once from handle or
// later when the stream appears. It relies on the CSeq and base that handle stored beforehand.
void ServerCommandSession::FeedSdp(const sdp::LogicContext& ctx) {
  auto sub = sub_;
  if (!sub) return;
  int zero = 0;
  // The atomic step from stage 0 to 1 lets a single call through, so one DESCRIBE can't be
  // answered twice even if the SDP is fed again.
  if (!sub->Stage.compare_exchange_strong(zero, 1)) return;
  sub->InitWithSdp(ctx);
  std::string sdpText(ctx.RawSdp.begin(), ctx.RawSdp.end());
  std::string text = PackResponseDescribe(describeSeq_, sdpText, describeBase_);
  // Swapping with an empty string gives back the buffer, which clear() need not do; the base is
  // not needed after this one answer.
  std::string().swap(describeBase_);
  if (auto w = writer_) (void)w->PushBytes(connection::Block::Copy(text));
}

asio::awaitable<Error> ServerCommandSession::readItem(Item& out) {
  if (isWebSocket_) {
    // The time limit covers only the phase before a publisher or player session exists. It is set
    // anew before each payload and lifted afterwards, since a player may stay silent for long.
    if (pub_ || sub_) {
      (void)conn_->SetReadDeadline(std::nullopt);
    } else {
      (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_.CommandTimeoutMs));
    }
    auto p = co_await base::ReadWsPayload(conn_, kWsPayloadMax);
    if (p.err) {
      log().Errorf("[{}] read ws payload error. err={}", uniqueKey_, p.err.Text());
      co_return p.err;
    }
    // Each WebSocket payload has to hold a complete RTSP message. A message that is cut short ends
    // the connection, because nothing is carried over to the next payload.
    auto r = ParseMessage(p.payload);
    if (r.status != Parse::kDone) {
      Error e = r.err ? r.err : ErrBadMessage;
      log().Errorf("[{}] read rtsp message error. err={}", uniqueKey_, e.Text());
      co_return e;
    }
    out.interleaved = false;
    out.msg = std::move(r.msg);
    co_return Error{};
  }
  StreamItem item;
  const std::chrono::milliseconds commandLimit(guard_.CommandTimeoutMs);
  std::optional<std::chrono::milliseconds> limit;
  // Until a session exists every request has a time limit; then the stream group's checks end
  // a silent peer. A request, once begun, is always bounded.
  if (!pub_ && !sub_) limit = commandLimit;
  // Only a publisher's connection carries media to us; a player's sends a request now and then.
  reader_.SetLean(!pub_);
  // The first limit bounds the wait for an item to begin and is absent once a session exists; the
  // second bounds an item that has begun. A player may thus be silent for hours, yet half a
  // request can't hold the reader for longer than the command limit.
  if (auto err = co_await reader_.Next(conn_, item, limit, commandLimit)) {
    log().Errorf("[{}] read rtsp message error. err={}", uniqueKey_, err.Text());
    co_return err;
  }
  out.interleaved = item.interleaved;
  out.channel = item.channel;
  out.payload = std::move(item.payload);
  out.msg = std::move(item.msg);
  co_return Error{};
}

// Waits for the next bytes with a callback in place of a suspended coroutine, with the reader's
// memory released meanwhile. It belongs after RunLoop has returned true, when the reader is idle
// and holds no partial request. The callback owns a shared_ptr, so the session lives at least
// until the wake.
void ServerCommandSession::Park(WakeFn wake) {
  (void)conn_->SetReadDeadline(std::nullopt);
  reader_.Release();
  // Small enough for the callback's own room: the wait allocates nothing else.
  conn_->ReadSomeThen(kParkedReadMax, [self = shared_from_this(), wake](std::span<const uint8_t> b,
                                                                        vornikerrors::Error err) {
    // Bytes are fed before the error, so a request that arrives together with the end of the
    // connection is not lost behind it.
    self->reader_.Feed(b);
    if (err) self->reader_.FeedError(err);
    wake(self);
  });
}

// Returns true when the session is to be parked and false when the connection is finished. It may
// be entered again after a wake, hence the test that keeps the existing writer and its queue.
asio::awaitable<bool> ServerCommandSession::RunLoop() {
  auto self = shared_from_this();
  if (!writer_) startWriter();
  const bool parked = co_await requestLoop();
  co_return parked;
}

void ServerCommandSession::startWriter() {
  auto conn = conn_;
  auto drain = drain_;
  // The session owns the writer and the writer owns its callbacks, so a strong pointer here would
  // form a cycle and neither would be freed. The callbacks hold the connection, the drain and a
  // weak session instead.
  std::weak_ptr<ServerCommandSession> ws = weak_from_this();
  // Answers and interleaved frames go straight to the socket from the loop (inside binary
  // frames over WebSocket); only datagrams and the end mark reach the drain.
  writer_ = logic::SubWriter::Start(
      conn_->GetExecutor(),
      [drain, ws](std::vector<logic::SubItem> items) { return WriteCommandItems(drain, ws, std::move(items)); },
      [conn] { (void)conn->Close(); },
      // One item per RTP packet or picture: a player more than about 4,000 of them or 6 MB behind
      // is cut. A wake brings one picture or audio frame (the fan-out of one message), or an
      // answer, so the queue keeps room for a few.
      logic::SubWriterLimits{.MaxItems = 4096, .MaxBytes = 6u << 20, .KeepItems = 4},
      logic::SubWriterDirect{conn_, isWebSocket_});
}

// Handles items strictly one after another, so answers are queued in the order of the requests,
// even when several requests arrive in one read. Each break leads to the false result, which means
// the connection is over.
asio::awaitable<bool> ServerCommandSession::requestLoop() {
  for (;;) {
    // A playing (or paused) player's connection sends a request now and then: while it waits
    // it holds no coroutine.
    if (parkable_ && sub_ && sub_->Stage.load() >= 2 && reader_.Idle() && !conn_->IsClosed()) co_return true;
    // A fresh item on every pass, so no payload or header of the previous one can show through.
    Item it;
    if (co_await readItem(it)) break;
    if (it.interleaved) {
      if (pub_) {
        pub_->In().HandleInterleavedPacket(it.payload, it.channel);
      } else if (sub_) {
        // What a player sends on its channels is not media but feedback such as RTCP receiver
        // reports.
        sub_->HandleInterleavedPacket(it.payload, it.channel);
      } else {
        log().Errorf("[{}] read interleaved packet but pub or sub not exist.", uniqueKey_);
        break;
      }
      continue;
    }
    log().Debugf("[{}] read http request. method={}, uri={}, version={}, headers={}, body={}", uniqueKey_, it.msg.Item1,
                it.msg.Item2, it.msg.Item3, it.msg.HeadersForLog(), it.msg.Body);
    bool done = false;
    // Cleared for every request, so the status sent below can only come from the request that has
    // just failed.
    refuseStatus_ = {};
    if (auto err = co_await handle(it.msg, done)) {
      log().Errorf("[{}] handle rtsp message error. err={}, method={}, uri={}", uniqueKey_, err.Text(), it.msg.Item1,
                  it.msg.Item2);
      // The peer learns why before the connection closes (a failed login is not told).
      if (!refuseStatus_.empty()) {
        (void)co_await answer(PackResponseError(it.msg.Header("CSeq"), refuseStatus_));
        // Without this wait the close would follow at once and could drop the queued refusal
        // before it reached the peer.
        co_await drainWrites();
      }
      break;
    }
    if (done) {
      co_await drainWrites();
      break;
    }
  }
  log().Debugf("[{}] < handleTcpConnect.", uniqueKey_);
  co_return false;
}

// Marks a failure as one the peer is told about: requestLoop sends the stored status, waits for it
// to leave and closes. An error returned without refuse closes the connection with no answer.
Error ServerCommandSession::refuse(std::string_view status, Error err) {
  refuseStatus_ = status;
  return err;
}

// Waits until everything queued so far has gone out, but no longer than kLastAnswerWait, so a peer
// that stops reading can't hold the session. If the mark can't be queued there is nothing to wait
// for.
asio::awaitable<void> ServerCommandSession::drainWrites() {
  auto d = drain_;
  auto w = writer_;
  if (!w || !w->Push(logic::SubItem{logic::SubItem::kDatagram, {}, {}})) co_return;
  // The writer may pass the mark before a timer exists to cancel. Nothing suspends between this
  // test and the wait below.
  if (d->reached) co_return;
  d->timer = std::make_unique<asio::steady_timer>(conn_->GetExecutor());
  d->timer->expires_after(kLastAnswerWait);
  // Cancelling the timer is the normal way out. The redirect turns that cancellation into an error
  // code, where it would otherwise be thrown from the co_await.
  boost::system::error_code ec;
  co_await d->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

namespace {
// What the writer leaves to the session, after everything queued before it went out on the
// connection: a player's UDP datagrams, sent to its ports, and the end mark.
asio::awaitable<bool> WriteCommandItems(std::shared_ptr<ServerCommandSession::Drain> d,
                                        std::weak_ptr<ServerCommandSession> ws, std::vector<logic::SubItem> items) {
  // Counts the datagrams ahead of the end mark. With two packets and then the mark, n becomes 2,
  // both are sent, and as 2 differs from the 3 items the mark was reached. With no mark n equals
  // the item count and the writer goes on.
  size_t n = 0;
  while (n < items.size() && items[n].block.size() > 0) ++n;
  if (n > 0) {
    // The session may be gone while its writer still has items; its datagrams are then dropped,
    // but an end mark is still honoured.
    auto s = ws.lock();
    if (auto sub = s ? s->Sub() : nullptr) sub->SendUdp(std::span<const logic::SubItem>(items).first(n));
  }
  if (n == items.size()) co_return true;
  // Set before the cancel, so drainWrites learns of the mark whether or not it has made its timer
  // yet.
  d->reached = true;
  if (d->timer) d->timer->cancel();
  // False ends the writer, which closes the connection.
  co_return false;
}
}  // namespace

// Has three outcomes: success lets the request go on, an error closes the connection, and
// challenged set to true means a 401 challenge was queued and the peer is to repeat the request
// with credentials. Only DESCRIBE and ANNOUNCE come here; SETUP and PLAY need a session, which
// exists only after one of those got through.
asio::awaitable<Error> ServerCommandSession::authorize(const Message& req, bool& challenged) {
  challenged = false;
  std::string cseq = req.Header("CSeq");
  std::string header = req.Header("Authorization");
  if (!header.empty()) {
    const std::string peer = PeerAddrKey(conn_->RemoteAddr());
    const auto& throttle = guard_.Throttle;
    // A refused address is not even checked: its guesses cannot go on, right or wrong.
    if (throttle) {
      if (auto left = throttle->Refused(peer); left > AuthThrottle::Clock::duration{}) {
        // Only the scheme word before the first space is logged, never the credentials after it.
        // The remaining time is rounded up, so 1.2 s left reads as 2s and not as a wait already
        // over.
        co_return Error::New(fmt::format("rtsp auth refused after repeated failures, auth:{}, retry after {}s",
                                         header.substr(0, header.find(' ')),
                                         std::chrono::ceil<std::chrono::seconds>(left).count()));
      }
    }
    // The same Auth object serves the challenge and the reply to it on this connection, so a
    // Digest answer is checked against the state its challenge left.
    Auth& auth = authState();
    (void)auth.ParseAuthorization(header);
    // The scheme has to be the configured one (0 is Basic, 1 is Digest). A client can't switch to
    // Basic where Digest is required, and trying it counts as a failed login.
    bool schemeOk = (auth.Typ == kAuthTypeBasic && authConf_->AuthMethod == 0) ||
                    (auth.Typ == kAuthTypeDigest && authConf_->AuthMethod == 1);
    if (schemeOk && auth.CheckAuthorization(req.Item1, authConf_->UserName, authConf_->PassWord)) {
      if (throttle) throttle->Succeeded(peer);
      // One session per connection: nothing is checked on it again.
      auth_.reset();
      co_return Error{};
    }
    // Only a request that carried credentials counts as a failure. The usual first request without
    // them gets a challenge and costs the peer nothing.
    if (throttle) throttle->Failed(peer);
    co_return Error::New(fmt::format("rtsp auth failed, auth:{}", header.substr(0, header.find(' '))));
  }
  std::string challenge;
  if (authConf_->AuthMethod == 0) {
    challenge = authState().MakeAuthenticate(kAuthTypeBasic);
  } else if (authConf_->AuthMethod == 1) {
    challenge = authState().MakeAuthenticate(kAuthTypeDigest);
  } else {
    co_return refuse("500 Internal Server Error",
                     Error::New(fmt::format("unsupport, auth method:{}", authConf_->AuthMethod)));
  }
  challenged = true;
  co_return co_await answer(PackResponseAuthorized(cseq, challenge));
}

// An error returned from here ends the connection; success keeps it open, whatever status was
// sent. A second DESCRIBE or an unknown method is therefore answered with an error status through
// answer() and the peer may go on, while failures passed to refuse() are final.
asio::awaitable<Error> ServerCommandSession::handle(const Message& req, bool& done) {
  const std::string& method = req.Item1;
  const std::string cseq = req.Header("CSeq");
  // Answered before any login or session check, so a client can ask for the methods first.
  if (method == "OPTIONS") co_return co_await answer(PackResponseOptions(cseq));
  if (method == "GET_PARAMETER" || method == "SET_PARAMETER")
    co_return co_await answer(PackResponseSession(cseq, sessionText()));
  if (method == "PAUSE") {
    // A player is told 200 only when its media stops; a publisher's PAUSE asks nothing of us.
    if (sub_ && sub_->Stage.load() == 2) sub_->Pause();
    co_return co_await answer(PackResponseSession(cseq, sessionText()));
  }
  if (method == "DESCRIBE" || method == "ANNOUNCE") {
    if (pub_ || sub_) {
      // One session per connection: a second one would leave the first without an owner.
      co_return co_await answer(PackResponseError(cseq, "455 Method Not Valid in This State"));
    }
    if (authConf_->AuthEnable) {
      bool challenged = false;
      if (auto err = co_await authorize(req, challenged)) co_return err;
      if (challenged) co_return Error{};
    }
    auto url = base::ParseRtspUrl(req.Item2);
    if (url.err) {
      log().Errorf("[{}] parse presentation failed. uri={}", uniqueKey_, req.Item2);
      co_return refuse("400 Bad Request", url.err);
    }
    if (method == "DESCRIBE") {
      // Both are stored before the observer is called, because FeedSdp builds the answer from them
      // and may run long after this request is gone.
      describeSeq_ = cseq;
      describeBase_ = ContentBase(req.Item2);
      sub_ = std::make_shared<SubSession>(shared_from_this(), url.ctx);
      log().Infof("[{}] link new SubSession. [{}]", uniqueKey_, sub_->UniqueKey());
      auto [ok, sdpText] = observer_->OnNewRtspSubSessionDescribe(sub_);
      if (!ok) {
        log().Warnf("[{}] force close subSession.", uniqueKey_);
        // A refused DESCRIBE leaves sub_ set, but the error ends the loop, so no later request can
        // use it.
        co_return refuse("404 Not Found", ErrClosedByObserver);
      }
      // Empty text with ok means the stream has no SDP yet: nothing is sent now, and the player's
      // answer waits for a later FeedSdp.
      if (!sdpText.empty()) {
        auto ctx = sdp::ParseSdp2LogicContext(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sdpText.data()), sdpText.size()));
        if (ctx) FeedSdp(*ctx);
      }
      co_return Error{};
    }
    auto ctx = sdp::ParseSdp2LogicContext(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.Body.data()), req.Body.size()));
    if (!ctx) {
      log().Errorf("[{}] parse sdp failed. err={}", uniqueKey_, ctx.error().Text());
      co_return refuse("400 Bad Request", ctx.error());
    }
    pub_ = std::make_shared<PubSession>(shared_from_this(), url.ctx);
    log().Infof("[{}] link new PubSession. [{}]", uniqueKey_, pub_->UniqueKey());
    // The tracks are set up before the observer gets to see the publisher, so it never meets a
    // session without its SDP.
    pub_->In().InitWithSdp(*ctx);
    if (auto err = observer_->OnNewRtspPubSession(pub_)) co_return refuse("403 Forbidden", err);
    co_return co_await answer(PackResponseSimple(cseq));
  }
  if (method == "SETUP") co_return co_await handleSetup(req);
  if (method == "RECORD") co_return co_await answer(PackResponseSession(cseq, sessionText()));
  if (method == "PLAY") {
    if (!sub_) {
      log().Errorf("[{}] handlePlay but subSession not exist.", uniqueKey_);
      co_return refuse(kStatusNoSession, vornikerrors::Wrap(ErrNoSession));
    }
    // The answer goes out first so that no packet overtakes it in the queue.
    if (auto err = co_await answer(PackResponseSession(cseq, sessionText()))) co_return err;
    // Stage 3 is a paused player: PAUSE acts on stage 2, and PLAY here resumes without announcing
    // the player to the observer a second time.
    if (sub_->Stage.load() == 3) {
      sub_->Resume();  // the group still holds it: only the media starts again
      co_return Error{};
    }
    // Stage 2 is set before the observer is told, so a session handed over for media already
    // counts as playing. The same value lets requestLoop park the connection.
    sub_->Stage.store(2);
    if (auto err = observer_->OnNewRtspSubSessionPlay(sub_)) co_return refuse("403 Forbidden", err);
    co_return Error{};
  }
  if (method == "TEARDOWN") {
    // Makes requestLoop drain the queue and then close, so the peer still gets this last answer.
    done = true;
    co_return co_await answer(PackResponseSession(cseq, sessionText()));
  }
  log().Warnf("[{}] unknown rtsp message. method={}", uniqueKey_, method);
  co_return co_await answer(PackResponseError(cseq, "501 Not Implemented"));
}

// Binds one track, named by the URI, and is called once per track. The Transport header decides:
// "interleaved" means channels on this connection, and anything else must carry client_port for
// UDP. On success the answer repeats the transport and gives the session id.
asio::awaitable<Error> ServerCommandSession::handleSetup(const Message& req) {
  const std::string cseq = req.Header("CSeq");
  const std::string transport = req.Header("Transport");
  const std::string& uri = req.Item2;
  if (!pub_ && !sub_) {
    log().Errorf("[{}] setup but session not exist.", uniqueKey_);
    co_return refuse(kStatusNoSession, vornikerrors::Wrap(ErrNoSession));
  }
  // Zero means not yet assigned. The number is made at the first SETUP and kept, so all tracks of
  // the connection answer with the same session id.
  if (sessionId_ == 0) sessionId_ = NewSessionNumber();
  if (transport.find("interleaved") != std::string::npos) {
    auto ch = ParseTransport(transport, "interleaved");
    if (!ch) {
      log().Errorf("[{}] parse rtp rtcp channel error. err={}", uniqueKey_, ch.error().Text());
      co_return refuse("461 Unsupported Transport", ch.error());
    }
    Error err = pub_ ? pub_->In().SetupWithChannel(uri, ch->first, ch->second)
                     : sub_->SetupWithChannel(uri, ch->first, ch->second);
    if (err) {
      log().Errorf("[{}] setup channel error. err={}", uniqueKey_, err.Text());
      co_return refuse("404 Not Found", err);
    }
    co_return co_await answer(PackResponseSetup(cseq, transport, sessionText()));
  }
  auto ports = ParseTransport(transport, "client_port");
  if (!ports) {
    log().Errorf("[{}] parseClientPort failed. err={}", uniqueKey_, ports.error().Text());
    co_return refuse("461 Unsupported Transport", ports.error());
  }
  // Datagrams go to the address the request came from; the Transport header supplies the ports
  // alone.
  std::string host = HostOf(conn_->RemoteAddr());
  boost::system::error_code ec;
  auto peer = asio::ip::make_address(host, ec);
  if (ec) co_return refuse("461 Unsupported Transport", vornikerrors::Wrap(ErrRtspGeneric));
  // Takes two sockets, for RTP and RTCP. They stay in this local result until moved into a
  // session, so the early returns before that leave nothing for the session to release.
  auto two = UdpPool().Acquire2(conn_->GetExecutor());
  if (two.err) {
    log().Errorf("[{}] initConnWithClientPort failed. err={}", uniqueKey_, two.err.Text());
    co_return refuse("503 Service Unavailable", two.err);
  }
  log().Debugf("[{}] init conn. lRtpPort={}, lRtcpPort={}, rRtpPort={}, rRtcpPort={}", uniqueKey_, two.port, two.port2,
              ports->first, ports->second);
  if (sub_) {
    // The player's datagrams leave through the RTP socket straight to its port.
    asio::ip::address to = peer;
    if (two.conn->local_endpoint(ec).address().is_v6() && peer.is_v4())
      to = asio::ip::make_address_v6(asio::ip::v4_mapped, peer.to_v4());
    SubSession::UdpDest dest{asio::ip::udp::endpoint(to, ports->first)};
    if (Error err = sub_->SetupWithConn(uri, std::move(*two.conn), std::move(*two.conn2), dest)) {
      log().Errorf("[{}] setup conn error. err={}", uniqueKey_, err.Text());
      co_return refuse("404 Not Found", err);
    }
    co_return co_await answer(PackResponseSetup(cseq,
                                                fmt::format("RTP/AVP/UDP;unicast;client_port={}-{};server_port={}-{}",
                                                            ports->first, ports->second, two.port, two.port2),
                                                sessionText()));
  }
  // Turns a raw socket into a connection with a fixed remote address, in which an IPv6 host needs
  // its brackets back before the port. The option callback borrows s and raddr by reference and so
  // must not outlive this call.
  auto wrap = [&](std::optional<asio::ip::udp::socket>& s, uint16_t port) {
    std::string raddr = peer.is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    return vorniknet::UdpConnection::New(conn_->GetExecutor(), {[&](vorniknet::UdpConnectionOption& o) {
                                                                  o.Conn = std::move(s);
                                                                  o.RAddr = raddr;
                                                                  o.MaxReadPacketSize = 1500;
                                                                }});
  };
  auto [rtp, e1] = wrap(two.conn, ports->first);
  auto [rtcp, e2] = wrap(two.conn2, ports->second);
  // The pair is of use only when whole: if one side fails, the other is disposed of here, as no
  // session has taken it over yet.
  if (e1 || e2) {
    if (rtp) (void)rtp->Dispose();
    if (rtcp) (void)rtcp->Dispose();
    co_return refuse("503 Service Unavailable", e1 ? e1 : e2);
  }
  // Both connections pass to the publisher, and the answer goes out only afterwards, so the peer
  // learns the server ports once they belong to a track.
  if (Error err = pub_->In().SetupWithConn(uri, std::move(rtp), std::move(rtcp), peer)) {
    log().Errorf("[{}] setup conn error. err={}", uniqueKey_, err.Text());
    co_return refuse("404 Not Found", err);
  }
  co_return co_await answer(PackResponseSetup(
      cseq,
      fmt::format("RTP/AVP/UDP;unicast;client_port={}-{};server_port={}-{};mode=record", ports->first, ports->second,
                  two.port, two.port2),
      sessionText()));
}

}  // namespace rtsp
