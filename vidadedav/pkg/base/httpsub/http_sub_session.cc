/*
 * Carries one player's reply over a single connection, built here from either an accepted socket
 * or a handed-over stream. The reply head has to be written first, then media through Write or
 * Writev. Both put a binary frame header in front of the blocks for a WebSocket player and send
 * them unchanged otherwise. Hangup is noticed by reads on the same connection, started through
 * RunLoop or WatchHangup.
 */
#include "vidadedav/pkg/base/httpsub/http_sub_session.h"

#include "vidadedav/pkg/base/httpsub/websocket.h"
#include "vidadedav/pkg/base/httpsub/websocket_read.h"

#include <array>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;

BasicHttpSubSession::BasicHttpSubSession(BasicHttpSubSessionOption opt)
    : url_{std::move(opt.UrlCtx.Url), std::move(opt.UrlCtx.PathWithoutLastItem), std::move(opt.UrlCtx.LastItemOfPath),
           std::move(opt.UrlCtx.RawQuery)},
      webSocketKey_(std::move(opt.WebSocketKey)),
      sessionType_(opt.SessionType),
      isWebSocket_(opt.IsWebSocket),
      headSent_(opt.HeadSent),
      log_(std::move(opt.Log)) {
  // Swapping with a temporary gives the buffer back, which clear() need not do; only the upgrade
  // reply uses the key.
  if (!isWebSocket_) std::string().swap(webSocketKey_);
  std::vector<connection::ModOption> mods;
  if (opt.ConnModOption) mods.push_back(std::move(opt.ConnModOption));
  // A stream wins when both are given. Without one, Conn must hold a socket, since dereferencing
  // an empty optional is undefined.
  if (opt.Stream) {
    conn_ = connection::NewFromStream(std::move(opt.Stream), mods);
  } else {
    conn_ = connection::New(std::move(*opt.Conn), mods);
  }
  stat_ = NewBasicSessionStat(sessionType_, conn_->RemoteAddr());
}

void BasicHttpSubSession::WatchHangup(std::function<void(vornikerrors::Error)> done) {
  if (isWebSocket_) return WatchWsPlayerReads(conn_, std::move(done));
  // A single read, not re-armed: done runs when it completes, with bytes or with an error, and the
  // bytes are dropped.
  conn_->ReadSomeThen(128, [done = std::move(done)](std::span<const uint8_t>, vornikerrors::Error err) { done(err); });
}

asio::awaitable<vornikerrors::Error> BasicHttpSubSession::RunLoop() {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(vornikerrors::Error)>(
      [this](auto handler) {
        // std::function needs a copyable callable, but the coroutine's handler can only be moved,
        // so it is held through a shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        WatchHangup([h](vornikerrors::Error err) { std::move(*h)(std::move(err)); });
      },
      asio::use_awaitable);
}

vornikerrors::Error BasicHttpSubSession::Dispose() { return conn_->Close(); }

// Written at once from the player's own loop when nothing is queued before them (the
// connection's queue and its task are then never made), else queued.
asio::awaitable<void> BasicHttpSubSession::WriteHttpResponseHeader(connection::Block header) {
  if (headSent_) co_return;
  std::vector<connection::Block> one;
  if (isWebSocket_) {
    one.push_back(connection::Block::Copy(UpdateWebSocketHeader(webSocketKey_, "")));
    std::string().swap(webSocketKey_);
  } else {
    one.push_back(std::move(header));
  }
  co_await conn_->WritevNow(std::move(one));
}

namespace {

// A WebSocket player's blocks go out as one binary frame: its header, in one small allocation
// of its own, in front of them.
void PutWsFrameHeader(std::vector<connection::Block>& bs) {
  size_t n = 0;
  for (const auto& b : bs) n += b.size();
  // Ten bytes hold the longest unmasked header: 2 fixed bytes and a 64-bit length. Blocks of 10
  // and 300 bytes give n = 310 and a 4-byte header, 82 7E 01 36.
  auto h = std::make_shared<std::array<uint8_t, 10>>();
  const size_t hn = PutWsBinaryHeader(h->data(), n);
  // The block shares ownership of the array, so the header bytes outlive this function until the
  // write has let go of them.
  bs.insert(bs.begin(), connection::Block(std::shared_ptr<const void>(h), std::span<const uint8_t>(h->data(), hn)));
}

}  // namespace

asio::awaitable<void> BasicHttpSubSession::Write(connection::Block b) {
  std::vector<connection::Block> frame;
  // Room for the frame header too, so inserting it in front does not reallocate.
  frame.reserve(isWebSocket_ ? 2 : 1);
  frame.push_back(std::move(b));
  if (isWebSocket_) PutWsFrameHeader(frame);
  co_await conn_->WritevNow(std::move(frame));
}

asio::awaitable<void> BasicHttpSubSession::Writev(std::vector<connection::Block> bs) {
  if (isWebSocket_) PutWsFrameHeader(bs);
  co_await conn_->WritevNow(std::move(bs));
}

std::string BasicHttpSubSession::StreamName() {
  const std::string& item = url_.LastItemOfPath;
  std::string_view suffix;
  switch (sessionType_) {
    case SessionTypeFlvSub: suffix = ".flv"; break;
    case SessionTypeTsSub: suffix = ".ts"; break;
    case SessionTypeFmp4Sub: suffix = ".fmp4"; break;
    default:
      (logRef_ ? *logRef_ : log_).Warnf("[{}] acquire stream name but protocol unknown.", UniqueKey());
      return item;
  }
  // Only the suffix of the session's own type is cut: "cam1.ts" gives "cam1" for a TS player,
  // while "cam1.flv" stays whole.
  if (item.ends_with(suffix)) return item.substr(0, item.size() - suffix.size());
  return item;
}

}  // namespace base
