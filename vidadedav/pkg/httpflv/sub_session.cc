/*
 * Turns the pieces of a live FLV stream into blocks and hands them to core_, which owns the
 * exchange with one player. The audio and video flags have to be set before the FLV header goes
 * out, because its flag byte is built from them at that moment. Everything written, the read loop
 * and the close go through the same core_. NewSubSession derives the app and stream names from the
 * URL and passes them on to be checked.
 */
#include "vidadedav/pkg/httpflv/sub_session.h"

#include <fmt/format.h>

#include "vidadedav/pkg/httpflv/pull_session.h"

namespace httpflv {

namespace asio = boost::asio;

const Error ErrInvalidName = Error::New("vaz.httpflv: invalid app or stream name");

const std::string& HttpflvResponseHeader() {
  static const std::string h = base::MakeHttpSubReplyHeader("video/x-flv");
  return h;
}

namespace {
}  // namespace

// The base is built with the package logger, as log_ does not exist yet at that point; core_
// belongs to the base, so its query can already be read for UseEnhanced.
SubSession::SubSession(base::HttpSubConn conn, bool isWebSocket, std::string websocketKey, base::UrlContext urlCtx)
    : HttpSubSessionBase(base::MakeHttpSubOption(std::move(conn), base::SessionTypeFlvSub, isWebSocket,
                                                 std::move(websocketKey), std::move(urlCtx), Log())),
      UseEnhanced(core_.RawQuery().find("enhanced=true") != std::string::npos) {
  log_ = Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this)));
  // core_ gets the address of log_, so log_ must stay in place; later prefixes are assigned into
  // the same object.
  core_.UseLog(&log_);
  log_.Infof("[{}] lifecycle new httpflv SubSession. session={}, remote addr={}", UniqueKey(),
             static_cast<const void*>(this), core_.Conn()->RemoteAddr());
}

asio::awaitable<Error> SubSession::RunLoop() { return core_.RunLoop(); }

asio::awaitable<void> SubSession::WriteHttpResponseHeader() {
  log_.Debugf("[{}] > W http response header.", UniqueKey());
  // Named: g++ 12 mishandles temporaries that live across co_await.
  connection::Block h = base::StaticBlock(HttpflvResponseHeader());
  co_await core_.WriteHttpResponseHeader(std::move(h));
}

asio::awaitable<void> SubSession::WriteFlvHeader() {
  log_.Debugf("[{}] > W http flv header.", UniqueKey());
  // A copy for this session, so setting byte 4 leaves the shared FlvHeader untouched. Audio and
  // video together give 0x04 | 0x01 = 0x05.
  auto h = std::make_shared<std::vector<uint8_t>>(std::begin(FlvHeader), std::end(FlvHeader));
  uint8_t flags = 0;
  if (isHaveVideo_) flags |= 0x01;
  if (isHaveAudio_) flags |= 0x04;
  (*h)[4] = flags;
  connection::Block b(std::shared_ptr<const std::vector<uint8_t>>(std::move(h)));
  co_await core_.Write(std::move(b));
}

asio::awaitable<void> SubSession::WriteTag(Tag tag) {
  // The tag's bytes are moved into a shared holder, so the block does not depend on the caller's
  // Tag.
  connection::Block b(std::make_shared<const std::vector<uint8_t>>(std::move(tag.Raw)));
  co_await core_.Write(std::move(b));
}

asio::awaitable<void> SubSession::Write(connection::Block b) { co_await core_.Write(std::move(b)); }

Error SubSession::Dispose() {
  log_.Infof("[{}] lifecycle dispose httpflv SubSession.", UniqueKey());
  return core_.Dispose();
}

void SubSession::SetLogAppAndStream(const std::string& appName, const std::string& streamName) {
  log_ = log_.WithPrefix(appName).WithPrefix(streamName);
}

std::expected<std::shared_ptr<SubSession>, Error> NewSubSession(base::HttpSubConn conn, bool isWebSocket,
                                                                std::string websocketKey, base::UrlContext urlCtx) {
  // Both names are copied out here because urlCtx is moved away below.
  std::string app = urlCtx.PathWithoutLastItem;
  std::string stream = urlCtx.LastItemOfPath;
  // One suffix is cut: "cam1.flv" becomes "cam1", while ".flv" leaves an empty name.
  if (stream.ends_with(".flv")) stream.resize(stream.size() - 4);
  return base::NewCheckedHttpSub<SubSession>(std::move(conn), isWebSocket, std::move(websocketKey), std::move(urlCtx),
                                             app, stream, ErrInvalidName, Log());
}

}  // namespace httpflv
