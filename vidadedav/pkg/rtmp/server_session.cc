/*
 * Takes one RTMP connection through handshake and commands, then serves it as a publisher or a
 * player. RunUntilPlayer reads in a coroutine and feeds the chunk composer, which hands complete
 * messages to doMsg. That dispatch cannot wait, so replies gather in out_ and flushReplies writes
 * them after each read. A publisher stays in this loop until an error ends it; a player leaves it
 * once the observer admits it and goes on with read callbacks started by StartPlayerReads. Every
 * ending passes through dispose, which closes the connection once.
 */
#include "vidadedav/pkg/rtmp/server_session.h"

#include "vidadedav/pkg/base/url_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include <fmt/format.h>

#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtmp {

const Error ErrUnexpectedMsg = Error::New("vaz.rtmp: unexpected msg");
const Error ErrSecondPublishPlay = Error::New("vaz.rtmp: publish or play already done");
const Error ErrInvalidName = Error::New("vaz.rtmp: invalid app or stream name");

namespace {
// Received bytes between two acknowledgements. The window size the peer announces does not change
// this step; it just turns acknowledging on.
constexpr uint32_t kAckEvery = 2500000;
// A sequence number that would pass this value starts again from the latest delta, well before 32
// bits overflow.
constexpr uint32_t kSeqWrap = 0xF0000000;
// A publisher's media arrives in large reads; a player only sends acknowledgements and
// control messages, so its read buffer shrinks to this once it plays (the chunk composer
// keeps whatever a read cuts).
constexpr size_t kReadBufSize = 16384;
constexpr size_t kPlayerReadBufSize = 128;
constexpr int64_t kWriteChanSize = 2048;

std::string LowerHex(std::span<const uint8_t> b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Splits at every '?', and the result has at least one element, which doPublishOrPlay relies on
// for parts[0]: "" gives {""}, "a?" gives {"a", ""} and "a?b?c" gives three parts.
std::vector<std::string> SplitQ(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t q = s.find('?', start);
    parts.push_back(s.substr(start, q == std::string::npos ? std::string::npos : q - start));
    if (q == std::string::npos) break;
    start = q + 1;
  }
  return parts;
}
}  // namespace

// Bytes are compared as unsigned, so UTF-8 names pass; as signed char they could be negative and
// fall below 0x20. Two adjacent dots are refused anywhere, so "a.b" passes and "a..b" does not.
bool IsSafeName(std::string_view n) {
  if (n.empty() || n.find("..") != std::string_view::npos) return false;
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

std::string RedactUrl(std::string_view url) { return base::RedactUserInfo(url); }

ServerSession::ServerSession(IServerSessionObserver* observer, std::shared_ptr<connection::Connection> conn)
    : observer_(observer), conn_(std::move(conn)) {
  sessionStat_ = base::NewBasicSessionStat(base::SessionTypeRtmpServerSession, conn_->RemoteAddr());
  log().Infof("[{}] lifecycle new rtmp ServerSession. session={}, remote addr={}", UniqueKey(),
             static_cast<const void*>(this), conn_->RemoteAddr());
}

ServerSession::~ServerSession() { dispose({}); }

// Allocates the pair just when a name differs from the session's own; otherwise log() reads
// appName_ and streamName_ directly.
void ServerSession::SetLogAppAndStream(const std::string& app, const std::string& stream) {
  if (app != appName_ || stream != streamName_) logNames_ = std::make_unique<std::pair<std::string, std::string>>(app, stream);
  logAppStream_ = true;
}

vorniklog::Logger ServerSession::log() const {
  auto l = Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this)));
  if (!logAppStream_) return l;
  if (logNames_) return l.WithPrefix(logNames_->first).WithPrefix(logNames_->second);
  return l.WithPrefix(appName_).WithPrefix(streamName_);
}

boost::asio::awaitable<Error> ServerSession::Write(connection::Block b) {
  co_return (co_await conn_->Write(std::move(b))).err;
}

boost::asio::awaitable<Error> ServerSession::Writev(std::vector<connection::Block> bs) {
  co_return (co_await conn_->Writev(std::move(bs))).err;
}

boost::asio::awaitable<Error> ServerSession::WritevNow(std::vector<connection::Block> bs) {
  co_return (co_await conn_->WritevNow(std::move(bs))).err;
}

boost::asio::any_io_executor ServerSession::Executor() const { return conn_->GetExecutor(); }

// The atomic exchange lets one caller through, even when several threads dispose at once. That
// caller gets the result of Close; later ones get no error. The err argument is for the log line
// alone.
Error ServerSession::dispose(Error err) {
  if (disposed_.exchange(true)) return {};
  log().Infof("[{}] lifecycle dispose rtmp ServerSession. err={}", UniqueKey(), err ? err.Text() : "<nil>");
  return conn_->Close();
}

// Each ReadAtLeast asks for the full length of its buffer, so a handshake split over several
// packets is collected before the next step.
boost::asio::awaitable<Error> ServerSession::handshake() {
  std::vector<uint8_t> c0c1(kHandshakeC0C1Len);
  auto r = co_await conn_->ReadAtLeast(c0c1, c0c1.size());
  if (r.err) co_return r.err;
  log().Infof("[{}] < R Handshake C0+C1.", UniqueKey());
  // Held only while the handshake runs: its 3 KB answer is not needed after.
  auto hs = std::make_unique<HandshakeServer>();
  hs->ReadC0C1(c0c1);
  log().Infof("[{}] > W Handshake S0+S1+S2.", UniqueKey());
  auto w = co_await conn_->Write(hs->S0S1S2());
  hs.reset();
  if (w.err) co_return w.err;
  // C2 has to be read off the connection although its content is not examined: left there, its
  // bytes would be taken for the first chunk.
  std::vector<uint8_t> c2(kHandshakeC2Len);
  r = co_await conn_->ReadAtLeast(c2, c2.size());
  if (r.err) co_return r.err;
  log().Infof("[{}] < R Handshake C2.", UniqueKey());
  co_return Error{};
}

boost::asio::awaitable<Error> ServerSession::RunLoop() {
  Error err = co_await RunUntilPlayer();
  if (err || !playing_) co_return err;
  // A timer that never expires serves as an event: the wait below finishes when the end callback
  // cancels it. The callback may refer to this local because the frame stays suspended until then.
  boost::asio::steady_timer ended(co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
  StartPlayerReads([&ended] { ended.cancel(); });
  co_await ended.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return endErr_;
}

// Goes on with the remaining replies after a failed write and empties out_ in any case. Nothing
// may call reply while this is suspended, since growing out_ would invalidate the loop; this holds
// because the next read starts after the flush.
boost::asio::awaitable<Error> ServerSession::flushReplies(Error err) {
  for (auto& b : out_) {
    auto w = co_await conn_->Write(std::move(b));
    if (w.err && !err) err = w.err;
  }
  out_.clear();
  co_return err;
}

// Swapping with an empty temporary gives the memory back, where clear() would keep the capacity.
// tcUrl_ can go because url_ was already built from it. The fresh packer_ still serves ping
// responses and acknowledgements.
void ServerSession::becomePlayer() {
  playing_ = true;
  conn_->DropReadBuffer();
  packer_ = MessagePacker();
  std::vector<connection::Block>().swap(out_);
  std::string().swap(tcUrl_);
  std::string().swap(streamNameWithRawQuery_);
}

// Stores the callback before the first read, since that read may already bring the end.
void ServerSession::StartPlayerReads(std::function<void()> onEnd) {
  onEnd_ = std::move(onEnd);
  readNext();
}

// The session must be owned by a shared_ptr. The pending read holds a reference, which keeps a
// waiting player alive without a task. One read is outstanding at a time, because the next starts
// from afterPlayerRead.
void ServerSession::readNext() {
  // A player sends acknowledgements and control messages only: small reads (the chunk reader
  // keeps whatever a read cuts).
  conn_->ReadSomeThen(kPlayerReadBufSize, [self = shared_from_this()](std::span<const uint8_t> b, Error e) {
    self->onPlayerBytes(b, e);
  });
}

// A dispatch error takes precedence over the read error, and replies are still attempted before
// either one ends the player. So a ping that arrives together with the end of the stream gets its
// answer queued first.
void ServerSession::onPlayerBytes(std::span<const uint8_t> b, Error readErr) {
  Error err;
  try {
    // Bytes that came with the end of the stream are still handled.
    err = chunkComposer_.Feed(b, [this](Stream& s) { return doMsg(s); });
  } catch (...) {
    // No task catches for a callback: the failure is logged and ends the player.
    base::RecoverFrom(std::current_exception());
    err = vornikerrors::Wrap(ErrUnexpectedMsg);
  }
  if (!err) err = readErr;
  if (!out_.empty()) {
    // A callback cannot await the writes, so a short coroutine does them and then continues the
    // reading. Returning here keeps a second read from starting while out_ is in use.
    boost::asio::co_spawn(Executor(), flushThenRead(shared_from_this(), err),
                          [](std::exception_ptr e) { if (e) base::RecoverFrom(e); });
    return;
  }
  afterPlayerRead(err);
}

// Static, with the session passed by value, so that the coroutine frame owns a reference during
// the writes; a member coroutine would hold just a bare this.
boost::asio::awaitable<void> ServerSession::flushThenRead(std::shared_ptr<ServerSession> self, Error err) {
  err = co_await self->flushReplies(err);
  self->afterPlayerRead(err);
}

void ServerSession::afterPlayerRead(Error err) {
  if (err) endPlayer(err);
  else readNext();
}

// The order matters: endErr_ is set first because RunLoop returns it once onEnd wakes it, and the
// connection is closed before the end is reported. Emptying onEnd_ before the call makes it run
// once and releases what it captured.
void ServerSession::endPlayer(Error err) {
  endErr_ = err;
  dispose(err);
  if (auto f = std::exchange(onEnd_, nullptr)) f();
}

boost::asio::awaitable<Error> ServerSession::RunUntilPlayer() {
  // The phase before publish or play is bounded, so an idle or slow peer cannot hold a session.
  conn_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerPrePlayDeadlineMs));
  Error err = co_await handshake();
  if (err) {
    dispose(err);
    co_return err;
  }
  std::vector<uint8_t> buf(kReadBufSize);
  OnCompleteMessage cb = [this](Stream& s) { return doMsg(s); };
  // Leaves without an error just for an admitted player. For everyone else, a publisher included,
  // the end of the connection arrives as an error and breaks the loop. A dispatch error is kept
  // over a read error, and either one over a write error.
  for (;;) {
    auto r = co_await conn_->Read(buf);
    // Bytes that came with the end of the stream are still handled.
    err = chunkComposer_.Feed(std::span<const uint8_t>(buf).first(r.n), cb);
    if (!err) err = r.err;
    // Replies gathered so far go out even when the dispatch failed (an error status may be among them).
    if (!out_.empty()) err = co_await flushReplies(err);
    if (err) break;
    // Set by doPublishOrPlay during the Feed above, and acted on here because the flush has to
    // come first.
    if (pendingSubAdmit_) {
      pendingSubAdmit_ = false;
      // After the play replies, which so go out directly and leave the queue unused (the
      // group writes a player's media itself).
      conn_->ModWriteChanSize(kWriteChanSize);
      if (observer_) {
        // A refusal sets the flag that keeps the server from reporting an end, then falls through
        // to dispose. Without an observer the player is admitted.
        if (auto e = observer_->OnNewRtmpSubSession(this)) {
          DisposeByObserverFlag = true;
          err = e;
          break;
        }
      }
      becomePlayer();
      co_return Error{};
    }
  }
  dispose(err);
  co_return err;
}

// Handles one complete message. A returned error ends the session, while unknown message types and
// unknown commands are logged and passed over.
Error ServerSession::doMsg(Stream& stream) {
  auto payload = stream.msg.Bytes();
  auto fail = [&](Error e) {
    // Command bodies may carry credentials (tcUrl user information, authentication replies):
    // only their header and size are logged.
    if (stream.header.MsgTypeId == 17 || stream.header.MsgTypeId == 20) {
      log().Errorf("[{}] doMsg failed. stream=header={{Csid:{} MsgLen:{} MsgTypeId:{} MsgStreamId:{} TimestampAbs:{}}}, "
                  "msg=<{} bytes>",
                  UniqueKey(), stream.header.Csid, stream.header.MsgLen, stream.header.MsgTypeId,
                  stream.header.MsgStreamId, stream.header.TimestampAbs, payload.size());
    } else {
      log().Errorf("[{}] doMsg failed. stream={}, msg={}", UniqueKey(), stream.toDebugString(), LowerHex(payload));
    }
    return e;
  };
  // Stays off until the peer has sent a non-zero window size in message type 5. Then, with 2600000
  // bytes read and recvLastAck_ at 0, delta is 2600000, which reaches kAckEvery, and that number
  // is acknowledged.
  if (peerWinAckSize_ > 0) {
    uint64_t total = conn_->GetStat().ReadBytesSum;
    uint32_t delta = static_cast<uint32_t>(total - recvLastAck_);
    if (delta >= kAckEvery) {
      recvLastAck_ = total;
      // Added in 64 bits so the sum cannot wrap before the comparison. With seqNum_ at 4025000000
      // and a delta of 2500000 the sum is 4027500000, above kSeqWrap (4026531840), so the number
      // restarts at 2500000.
      uint64_t seq = uint64_t(seqNum_) + delta;
      seqNum_ = seq > kSeqWrap ? delta : static_cast<uint32_t>(seq);
      reply(packer_.writeAcknowledgement(seqNum_));
    }
  }
  const std::string& role = sessionStat_.BaseType();
  switch (stream.header.MsgTypeId) {
    case 1: return {};
    case 3:
      if (payload.size() < 4) return fail(vornikerrors::Wrap(ErrRtmpShortBuffer));
      log().Infof("[{}] < R Acknowledgement. ignore. sequence number={}.", UniqueKey(), bele::BeUint32(payload.data()));
      return {};
    case 4:
      if (payload.size() < 2) return fail(NewErrRtmpShortBuffer(2, payload.size(), "ServerSession::doUserControl"));
      // Event type 6 is a ping request: two bytes of type, then a four-byte timestamp that the
      // response must echo. The payload 00 06 00 00 10 00 is answered with 4096. Other events are
      // ignored.
      if (bele::BeUint16(payload.data()) == 6) {
        if (payload.size() < 6) return fail(NewErrRtmpShortBuffer(6, payload.size(), "ServerSession::doUserControl"));
        reply(packer_.writePingResponse(bele::BeUint32(payload.data() + 2)));
      }
      return {};
    case 5:
      if (payload.size() < 4) return fail(NewErrRtmpShortBuffer(4, payload.size(), "ServerSession::doWinAckSize"));
      peerWinAckSize_ = bele::BeUint32(payload.data());
      log().Infof("[{}] < R Window Acknowledgement Size: {}", UniqueKey(), peerWinAckSize_);
      return {};
    case 8:
    case 9:
      // Media from a session that has not published is an error and ends it. A publisher without
      // an AV sink has its messages dropped.
      if (role != base::SessionBaseTypePubStr) return fail(vornikerrors::Wrap(ErrUnexpectedMsg));
      if (avObserver_) avObserver_->OnReadRtmpAvMsg(stream.toAvMsg());
      return {};
    case 18: {
      if (role != base::SessionBaseTypePubStr) return fail(vornikerrors::Wrap(ErrUnexpectedMsg));
      // Reads the name without consuming it, so the sink still receives the whole message.
      auto s = amf0::ReadString(payload);
      if (s.err) return fail(s.err);
      if (s.value == "|RtmpSampleAccess") {
        log().Debugf("[{}] < R |RtmpSampleAccess, ignore.", UniqueKey());
        return {};
      }
      if (avObserver_) avObserver_->OnReadRtmpAvMsg(stream.toAvMsg());
      return {};
    }
    case 17:
    case 20:
      // Type 17 carries one extra byte before the command, which is skipped; the rest is parsed as
      // AMF0, like type 20.
      if (auto e = doCommand(stream, stream.header.MsgTypeId == 17 ? 1 : 0)) return fail(e);
      return {};
    default:
      log().Warnf("[{}] read unknown message. stream={}, msg={}", UniqueKey(), stream.toDebugString(), LowerHex(payload));
      return {};
  }
}

// Reads the command name and transaction id in wire order and skips past each, so the handler
// finds the message at the value that follows. The id goes back in the connect and createStream
// results, by which the client matches them to its calls.
Error ServerSession::doCommand(Stream& stream, size_t skip) {
  stream.msg.Skip(skip);
  auto name = amf0::ReadString(stream.msg.Bytes());
  if (name.err) return name.err;
  stream.msg.Skip(name.n);
  auto tid = amf0::ReadNumber(stream.msg.Bytes());
  if (tid.err) return tid.err;
  stream.msg.Skip(tid.n);
  const std::string& cmd = name.value;
  if (cmd == "connect") return doConnect(tid.value, stream);
  if (cmd == "createStream") {
    log().Infof("[{}] < R createStream().", UniqueKey());
    log().Infof("[{}] > W _result().", UniqueKey());
    reply(packer_.writeCreateStreamResult(tid.value));
    return {};
  }
  if (cmd == "publish") return doPublishOrPlay(true, stream);
  if (cmd == "play") return doPublishOrPlay(false, stream);
  // These get no reply. deleteStream and FCUnpublish do not end the session either; it lasts until
  // an error or a dispose.
  if (cmd == "FCPublish" || cmd == "FCUnpublish" || cmd == "deleteStream" || cmd == "releaseStream" ||
      cmd == "getStreamLength" || cmd == "FCSubscribe") {
    log().Debugf("[{}] read command message, ignore it. cmd={}, {}", UniqueKey(), cmd, stream.toDebugString());
    return {};
  }
  log().Errorf("[{}] read unknown command message. cmd={}, {}", UniqueKey(), cmd, stream.toDebugString());
  return {};
}

// A missing app is an error and ends the session, whereas a missing tcUrl is just logged. The
// observer hears of the connect before any reply is queued.
Error ServerSession::doConnect(double tid, Stream& stream) {
  auto obj = amf0::ReadObject(stream.msg.Bytes());
  if (obj.err) return obj.err;
  auto [app, err] = obj.value.FindString("app");
  if (err) return err;
  appName_ = app;
  auto [tc, err2] = obj.value.FindString("tcUrl");
  if (err2) log().Warnf("[{}] tcUrl not exist.", UniqueKey());
  tcUrl_ = tc;
  log().Infof("[{}] < R connect('{}'). tcUrl={}", UniqueKey(), appName_, RedactUrl(tcUrl_));
  if (observer_) observer_->OnRtmpConnect(this, obj.value);
  log().Infof("[{}] > W Window Acknowledgement Size {}.", UniqueKey(), WindowAcknowledgementSize);
  reply(packer_.writeProtocolControlMessage(5, WindowAcknowledgementSize));
  log().Infof("[{}] > W Set Peer Bandwidth.", UniqueKey());
  reply(packer_.writePeerBandwidth(PeerBandwidth, 2));
  log().Infof("[{}] > W SetChunkSize {}.", UniqueKey(), LocalChunkSize);
  reply(packer_.writeProtocolControlMessage(1, LocalChunkSize));
  log().Infof("[{}] > W _result('NetConnection.Connect.Success').", UniqueKey());
  auto [enc, err3] = obj.value.FindNumber("objectEncoding");
  // Confirms AMF3 just when the client asked for encoding 3; a missing field or another value is
  // answered with 0.
  reply(packer_.writeConnectResult(tid, (!err3 && enc == 3) ? 3 : 0));
  return {};
}

// Reads the null command object and the stream name, checks the names and then branches by role. A
// publisher is offered to the observer right here, a player later in RunUntilPlayer.
Error ServerSession::doPublishOrPlay(bool publish, Stream& stream) {
  // One session publishes or plays once; a repeated command would re-register it.
  if (playOrPublishDone_) return vornikerrors::Wrap(ErrSecondPublishPlay);
  auto null = amf0::ReadNull(stream.msg.Bytes());
  if (null.err) return null.err;
  stream.msg.Skip(null.n);
  auto name = amf0::ReadString(stream.msg.Bytes());
  if (name.err) return name.err;
  stream.msg.Skip(name.n);
  streamNameWithRawQuery_ = name.value;
  auto parts = SplitQ(streamNameWithRawQuery_);
  // For "cam1?token=abc", streamName_ is "cam1" and rawQuery_ is "token=abc", while url_ keeps the
  // full text after tcUrl. A name with several '?' leaves rawQuery_ empty.
  streamName_ = parts[0];
  rawQuery_ = parts.size() == 2 ? parts[1] : "";
  url_ = RedactUrl(tcUrl_) + "/" + streamNameWithRawQuery_;
  // Names end up in file paths (recordings, HLS folders): refuse anything that could leave them.
  if (!IsSafeName(appName_) || !IsSafeName(streamName_)) {
    return Error::WithCause(fmt::format("{}. app={}, stream={}", ErrInvalidName.Text(), appName_, streamName_),
                            ErrInvalidName);
  }
  playOrPublishDone_ = true;
  // Lifts the deadline set in RunUntilPlayer, which would otherwise cut the running stream ten
  // seconds after the start.
  conn_->SetReadDeadline(std::nullopt);
  if (publish) {
    conn_->ModWriteChanSize(kWriteChanSize);
    // The publish type is read for the log alone, so a missing one is no error.
    auto typ = amf0::ReadString(stream.msg.Bytes());
    if (typ.err) log().Warnf("[{}] read pubType failed. err={}", UniqueKey(), typ.err.Text());
    log().Debugf("[{}] pubType={}", UniqueKey(), typ.value);
    log().Infof("[{}] < R publish('{}')", UniqueKey(), streamNameWithRawQuery_);
    log().Infof("[{}] > W onStatus('NetStream.Publish.Start').", UniqueKey());
    reply(packer_.writeOnStatusPublish(1));
    // Set before the observer is asked, so that GetStat already shows the role there, and so that
    // media following in the same read passes the role check in doMsg.
    sessionStat_.SetBaseType(base::SessionBaseTypePubStr);
    // A publisher is expected to keep sending, so its reads are timed. A player may stay silent
    // for long, so its writes are timed instead.
    conn_->ModReadTimeoutMs(10000);
    if (observer_) {
      if (auto err = observer_->OnNewRtmpPubSession(this)) {
        DisposeByObserverFlag = true;
        return err;
      }
    }
    return {};
  }
  // Searches the whole URL, so the switch works from the tcUrl as well as from the stream name's
  // query.
  if (url_.find("enhanced=true") != std::string::npos) UseEnhanced = true;
  log().Infof("[{}] < R play('{}').", UniqueKey(), streamNameWithRawQuery_);
  reply(packer_.writeStreamIsRecorded(1));
  reply(packer_.writeStreamBegin(1));
  log().Infof("[{}] > W onStatus('NetStream.Play.Start').", UniqueKey());
  reply(packer_.writeOnStatusPlay(1));
  sessionStat_.SetBaseType(base::SessionBaseTypeSubStr);
  conn_->ModWriteTimeoutMs(10000);
  // The observer is asked once the play replies are written, so that whatever the stream
  // group sends next reaches the player after them.
  pendingSubAdmit_ = true;
  return {};
}

}  // namespace rtmp
