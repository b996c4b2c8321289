#include "vidadedav/pkg/rtmp/client_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vidadedav/pkg/rtmp/amf0.h"
#include "vidadedav/pkg/rtmp/handshake.h"
#include "vidadedav/pkg/rtmp/server_session.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtmp {

namespace asio = boost::asio;

const Error ErrClientStatus = Error::New("vaz.rtmp: server refused play or publish");
const Error ErrUnsafeUrl = Error::New("vaz.rtmp: url with control characters");
const Error ErrSchemeNotSupported = Error::New("vaz.rtmp: scheme not supported");

namespace {
constexpr uint32_t kAckEvery = 2500000;
bool IsPush(base::SessionType t) { return t == base::SessionTypeRtmpPush; }
}  // namespace

ClientSession::ClientSession(base::SessionType t, std::function<void(ClientSessionOption&)> mod) : type_(t) {
  if (mod) mod(option_);
  chunkComposer_.SetReuseBufferFlag(option_.ReuseReadMessageBufferFlag);
  sessionStat_ = base::NewBasicSessionStat(t, "");
  log_ = Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this)));
  log_.Infof("[{}] lifecycle new rtmp ClientSession. session={}", UniqueKey(), static_cast<const void*>(this));
}

ClientSession::~ClientSession() { Dispose(); }

Error ClientSession::Dispose() {
  if (disposed_) return {};
  disposed_ = true;
  log_.Infof("[{}] lifecycle dispose rtmp ClientSession.", UniqueKey());
  if (conn_) return conn_->Close();
  return {};
}

asio::awaitable<Error> ClientSession::Write(connection::Block b) {
  if (!conn_) co_return vornikerrors::Wrap(base::ErrSessionNotStarted);
  co_return (co_await conn_->Write(std::move(b))).err;
}

asio::awaitable<Error> ClientSession::flushOut() {
  Error err;
  for (auto& b : out_) {
    auto w = co_await conn_->Write(connection::Block::Copy(b));
    if (w.err && !err) err = w.err;
  }
  out_.clear();
  co_return err;
}

asio::awaitable<Error> ClientSession::readOnce() {
  auto r = co_await conn_->Read(readBuf_);
  // Bytes that came with the end of the stream are still handled.
  Error err = chunkComposer_.Feed(std::span<const uint8_t>(readBuf_).first(r.n), [this](Stream& s) { return doMsg(s); });
  if (!err) err = r.err;
  Error werr = r.err ? Error{} : co_await flushOut();
  co_return err ? err : werr;
}

asio::awaitable<Error> ClientSession::Do(std::string rawUrl) {
  // Control characters would let a caller's URL inject into the request line or logs.
  for (unsigned char c : rawUrl)
    if (c < 0x20 || c == 0x7F) co_return vornikerrors::Wrap(ErrUnsafeUrl);
  auto parsed = base::ParseRtmpUrl(rawUrl);
  if (parsed.err) co_return parsed.err;
  urlCtx_ = parsed.ctx;
  if (urlCtx_.Scheme != "rtmp") co_return Error::WithCause(fmt::format("{}. scheme={}", ErrSchemeNotSupported.Text(), urlCtx_.Scheme), ErrSchemeNotSupported);
  if (!IsSafeName(urlCtx_.PathWithoutLastItem) || !IsSafeName(urlCtx_.LastItemOfPath))
    co_return vornikerrors::Wrap(ErrInvalidName);

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, eps] = co_await resolver.async_resolve(urlCtx_.Host, std::to_string(urlCtx_.Port),
                                                     asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Error::New(fmt::format("resolve {} failed: {}", urlCtx_.Host, rec.message()));
  asio::ip::tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Error::New(fmt::format("connect {} failed: {}", urlCtx_.HostWithPort, cec.message()));
  conn_ = connection::New(std::move(sock), {[this](connection::Option& o) { o.ReadBufSize = option_.ReadBufSize; }});
  sessionStat_.SetRemoteAddr(conn_->RemoteAddr());
  if (option_.DoTimeoutMs > 0) {
    auto dl = std::chrono::steady_clock::now() + std::chrono::milliseconds(option_.DoTimeoutMs);
    conn_->SetReadDeadline(dl);
    conn_->SetWriteDeadline(dl);
  }

  std::unique_ptr<IHandshakeClient> hc;
  if (option_.HandshakeComplexFlag) hc = std::make_unique<HandshakeClientComplex>();
  else hc = std::make_unique<HandshakeClientSimple>();
  if (auto w = co_await conn_->Write(hc->WriteC0C1()); w.err) co_return w.err;
  std::vector<uint8_t> s0s1(kHandshakeC0C1Len), s2(kHandshakeC2Len);
  if (auto r = co_await conn_->ReadAtLeast(s0s1, s0s1.size()); r.err) co_return r.err;
  hc->ReadS0S1(s0s1);
  if (auto w = co_await conn_->Write(hc->WriteC2()); w.err) co_return w.err;
  if (auto r = co_await conn_->ReadAtLeast(s2, s2.size()); r.err) co_return r.err;

  reply(packer_.writeProtocolControlMessage(1, LocalChunkSize));
  std::string tcUrl = fmt::format("{}://{}/{}", urlCtx_.Scheme, urlCtx_.StdHost, urlCtx_.PathWithoutLastItem);
  log_.Infof("[{}] > W connect('{}'). tcUrl={}", UniqueKey(), urlCtx_.PathWithoutLastItem, RedactUrl(tcUrl));
  reply(packer_.writeConnect(urlCtx_.PathWithoutLastItem, tcUrl, IsPush(type_)));
  if (auto err = co_await flushOut()) co_return err;
  while (!started_) {
    if (auto err = co_await readOnce()) co_return err;
    if (statusErr_) co_return statusErr_;
  }
  conn_->SetReadDeadline(std::nullopt);
  conn_->SetWriteDeadline(std::nullopt);
  if (option_.ReadAvTimeoutMs > 0) conn_->ModReadTimeoutMs(option_.ReadAvTimeoutMs);
  if (option_.WriteAvTimeoutMs > 0) conn_->ModWriteTimeoutMs(option_.WriteAvTimeoutMs);
  if (option_.WriteChanSize > 0) conn_->ModWriteChanSize(option_.WriteChanSize);
  co_return Error{};
}

asio::awaitable<Error> ClientSession::RunReadLoop() {
  for (;;) {
    if (auto err = co_await readOnce()) co_return err;
  }
}

Error ClientSession::doMsg(Stream& s) {
  auto payload = s.msg.Bytes();
  if (peerWinAckSize_ > 0) {
    uint64_t total = conn_->GetStat().ReadBytesSum;
    uint32_t delta = static_cast<uint32_t>(total - recvLastAck_);
    if (delta >= kAckEvery) {
      recvLastAck_ = total;
      seqNum_ += delta;
      reply(packer_.writeAcknowledgement(seqNum_));
    }
  }
  switch (s.header.MsgTypeId) {
    case 4:
      if (payload.size() >= 6 && bele::BeUint16(payload.data()) == 6)
        reply(packer_.writePingResponse(bele::BeUint32(payload.data() + 2)));
      return {};
    case 5:
      if (payload.size() < 4) return NewErrRtmpShortBuffer(4, payload.size(), "ClientSession::doWinAckSize");
      peerWinAckSize_ = bele::BeUint32(payload.data());
      return {};
    case 8:
    case 9:
    case 18:
      if (onReadRtmpAvMsg) onReadRtmpAvMsg(s.toAvMsg());
      return {};
    case 20:
      return doCommand(s);
    default:
      return {};
  }
}

Error ClientSession::doCommand(Stream& s) {
  auto name = amf0::ReadString(s.msg.Bytes());
  if (name.err) return name.err;
  s.msg.Skip(name.n);
  auto tid = amf0::ReadNumber(s.msg.Bytes());
  if (tid.err) return tid.err;
  s.msg.Skip(tid.n);
  const std::string streamWithQuery =
      urlCtx_.RawQuery.empty() ? urlCtx_.LastItemOfPath : urlCtx_.LastItemOfPath + "?" + urlCtx_.RawQuery;
  if (name.value == "_result") {
    if (tid.value == 1) {
      log_.Infof("[{}] < R _result(\"NetConnection.Connect.Success\").", UniqueKey());
      reply(packer_.writeCreateStream());
    } else if (tid.value == 2) {
      log_.Infof("[{}] < R createStream().", UniqueKey());
      if (IsPush(type_)) reply(packer_.writePublish(urlCtx_.PathWithoutLastItem, streamWithQuery, 1));
      else reply(packer_.writePlay(streamWithQuery, 1));
    }
    return {};
  }
  if (name.value == "onStatus") {
    auto null = amf0::ReadNull(s.msg.Bytes());
    if (!null.err) s.msg.Skip(null.n);
    auto obj = amf0::ReadObject(s.msg.Bytes());
    if (obj.err) return obj.err;
    auto [code, err] = obj.value.FindString("code");
    log_.Infof("[{}] < R onStatus('{}').", UniqueKey(), code);
    if (code == (IsPush(type_) ? "NetStream.Publish.Start" : "NetStream.Play.Start")) {
      started_ = true;
    } else if (code.find("Failed") != std::string::npos || code.find("Rejected") != std::string::npos ||
               code.find("BadName") != std::string::npos || code == "NetStream.Play.StreamNotFound") {
      statusErr_ = Error::WithCause(fmt::format("{}. code={}", ErrClientStatus.Text(), code), ErrClientStatus);
    }
    return {};
  }
  if (name.value == "_error") {
    statusErr_ = Error::WithCause(fmt::format("{}. _error", ErrClientStatus.Text()), ErrClientStatus);
  }
  return {};
}

}  // namespace rtmp
