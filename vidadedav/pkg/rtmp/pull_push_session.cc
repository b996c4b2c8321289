/*
 * Wraps a ClientSession as a pull or a push session. Each constructor lets the caller adjust a
 * small option struct, copies it into the core's options and then sets up logging, and the
 * remaining calls go through to core_.
 */
#include <fmt/format.h>

#include "vidadedav/pkg/rtmp/chunk_divider.h"
#include "vidadedav/pkg/rtmp/pull_session.h"
#include "vidadedav/pkg/rtmp/push_session.h"

namespace rtmp {

PullSession::PullSession(std::function<void(PullSessionOption&)> mod) {
  PullSessionOption o;
  if (mod) mod(o);
  // The lambda holds a reference to the local o, so the core must run it before this constructor
  // ends.
  core_ = std::make_shared<ClientSession>(base::SessionTypeRtmpPull, [&o](ClientSessionOption& c) {
    c.DoTimeoutMs = o.PullTimeoutMs;
    c.ReadAvTimeoutMs = o.ReadAvTimeoutMs;
    c.ReadBufSize = o.ReadBufSize;
    c.ReuseReadMessageBufferFlag = o.ReuseReadMessageBufferFlag;
    c.PeerWinAckSize = o.PeerWinAckSize;
    c.HandshakeComplexFlag = o.HandshakeComplexFlag;
    c.TlsConfig = o.TlsConfig;
  });
  // Needs core_ to exist, as WithLog forwards to it. The object's address in the prefix tells
  // sessions apart in the log.
  WithLog(Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this))));
}

PullSession& PullSession::WithLog(vorniklog::Logger l) {
  // Copied first, because the next line moves l away.
  log_ = l;
  core_->SetLog(std::move(l));
  return *this;
}
PullSession& PullSession::WithOnPullSucc(std::function<void()> cb) {
  core_->onDoResult = std::move(cb);
  return *this;
}
PullSession& PullSession::WithOnReadRtmpAvMsg(OnReadRtmpAvMsg cb) {
  core_->onReadRtmpAvMsg = std::move(cb);
  return *this;
}

PushSession::PushSession(std::function<void(PushSessionOption&)> mod) {
  PushSessionOption o;
  if (mod) mod(o);
  core_ = std::make_shared<ClientSession>(base::SessionTypeRtmpPush, [&o](ClientSessionOption& c) {
    c.DoTimeoutMs = o.PushTimeoutMs;
    c.WriteAvTimeoutMs = o.WriteAvTimeoutMs;
    c.WriteBufSize = o.WriteBufSize;
    c.WriteChanSize = o.WriteChanSize;
    c.HandshakeComplexFlag = o.HandshakeComplexFlag;
    c.TlsConfig = o.TlsConfig;
  });
  WithLog(Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this))));
}

PushSession& PushSession::WithLog(vorniklog::Logger l) {
  log_ = l;
  core_->SetLog(std::move(l));
  return *this;
}

boost::asio::awaitable<Error> PushSession::WriteMsg(const base::RtmpMsg& msg) {
  // The chunks are a separate shared buffer, so msg is not needed once they are made. The
  // coroutine starts only when awaited, so msg must live until then.
  auto chunks = std::make_shared<const std::vector<uint8_t>>(
      Message2Chunks(msg.Payload.span(), msg.Header, nullptr, LocalChunkSize));
  co_return co_await Write(connection::Block(chunks));
}

}  // namespace rtmp
