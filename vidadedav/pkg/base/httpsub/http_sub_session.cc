#include "vidadedav/pkg/base/httpsub/http_sub_session.h"

#include "vidadedav/pkg/base/httpsub/websocket.h"
#include "vidadedav/pkg/base/httpsub/websocket_read.h"

namespace base {

namespace asio = boost::asio;

BasicHttpSubSession::BasicHttpSubSession(BasicHttpSubSessionOption opt) : option_(std::move(opt)) {
  std::vector<connection::ModOption> mods;
  if (option_.ConnModOption) mods.push_back(option_.ConnModOption);
  if (option_.Stream) {
    conn_ = connection::NewFromStream(std::move(option_.Stream), mods);
  } else {
    conn_ = connection::New(std::move(*option_.Conn), mods);
    option_.Conn.reset();
  }
  stat_ = NewBasicSessionStat(option_.SessionType, conn_->RemoteAddr());
}

asio::awaitable<vornikerrors::Error> BasicHttpSubSession::RunLoop() {
  if (option_.IsWebSocket) co_return co_await ServeWsPlayerReads(conn_);
  uint8_t buf[128];
  auto r = co_await conn_->Read(buf);
  co_return r.err;
}

vornikerrors::Error BasicHttpSubSession::Dispose() { return conn_->Close(); }

asio::awaitable<void> BasicHttpSubSession::WriteHttpResponseHeader(connection::Block header) {
  if (option_.HeadSent) co_return;
  if (option_.IsWebSocket) {
    // A named block: g++ 12 mishandles temporaries that live across co_await.
    connection::Block reply = connection::Block::Copy(UpdateWebSocketHeader(option_.WebSocketKey, ""));
    co_await conn_->Write(std::move(reply));
  } else {
    co_await conn_->Write(std::move(header));
  }
}

asio::awaitable<void> BasicHttpSubSession::Write(connection::Block b) {
  if (option_.IsWebSocket) {
    auto h = std::make_shared<const std::vector<uint8_t>>(MakeWsBinaryHeader(b.size()));
    std::vector<connection::Block> frame;
    frame.reserve(2);
    frame.emplace_back(h);
    frame.push_back(std::move(b));
    co_await conn_->Writev(std::move(frame));
  } else {
    co_await conn_->Write(std::move(b));
  }
}

std::string BasicHttpSubSession::StreamName() {
  const std::string& item = option_.UrlCtx.LastItemOfPath;
  std::string_view suffix;
  switch (option_.SessionType) {
    case SessionTypeFlvSub: suffix = ".flv"; break;
    case SessionTypeTsSub: suffix = ".ts"; break;
    case SessionTypeFmp4Sub: suffix = ".fmp4"; break;
    default:
      option_.Log.Warnf("[{}] acquire stream name but protocol unknown.", UniqueKey());
      return item;
  }
  if (item.ends_with(suffix)) return item.substr(0, item.size() - suffix.size());
  return item;
}

}  // namespace base
