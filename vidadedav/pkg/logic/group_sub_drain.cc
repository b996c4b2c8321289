// The player kinds' drains: what one batch of queued items becomes on each session.
#include "vidadedav/pkg/base/httpsub/websocket.h"
#include "vidadedav/pkg/httpflv/sub_session.h"
#include "vidadedav/pkg/httpfmp4/sub_session.h"
#include "vidadedav/pkg/httpts/sub_session.h"
#include "vidadedav/pkg/logic/group_impl.h"

namespace logic::detail {

namespace asio = boost::asio;

namespace {

// Everything queued for an RTMP player goes out as one gathered write; a refused write (the
// connection's own queue full, or closed) ends the player.
asio::awaitable<bool> DrainRtmp(std::shared_ptr<rtmp::ServerSession> s, std::vector<SubItem> items) {
  std::vector<connection::Block> bs;
  bs.reserve(items.size());
  for (auto& it : items) bs.push_back(std::move(it.block));
  auto err = co_await s->WritevNow(std::move(bs));
  co_return !err;
}

// Everything queued goes out in one gathered write, over WebSocket as one binary frame per tag.
asio::awaitable<bool> DrainFlv(std::shared_ptr<httpflv::SubSession> s, std::vector<SubItem> items) {
  std::vector<connection::Block> run;
  run.reserve(s->IsWebSocket() ? 2 * items.size() : items.size());
  for (auto& it : items) {
    if (it.kind == SubItem::kBytes) {
      if (s->IsWebSocket())
        run.emplace_back(std::make_shared<const std::vector<uint8_t>>(base::MakeWsBinaryHeader(it.block.size())));
      run.push_back(std::move(it.block));
      continue;
    }
    if (!run.empty()) {
      auto r = co_await s->Conn()->WritevNow(std::move(run));
      run = {};
      if (r.err) co_return false;
    }
    if (it.kind == SubItem::kHttpHeader) {
      co_await s->WriteHttpResponseHeader();
    } else if (it.kind == SubItem::kFlvHeader) {
      co_await s->WriteFlvHeader();
    }
  }
  if (!run.empty()) {
    auto r = co_await s->Conn()->WritevNow(std::move(run));
    if (r.err) co_return false;
  }
  co_return !s->Conn()->IsClosed();
}

template <class S>
asio::awaitable<bool> DrainMsgs(std::shared_ptr<S> s, std::vector<SubItem> items) {
  for (auto& it : items) {
    if (it.kind == SubItem::kHttpHeader) {
      co_await s->WriteHttpResponseHeader();
    } else if (it.kind == SubItem::kMsg && it.msg) {
      co_await s->Write(*it.msg);
    }
  }
  co_return !s->Conn()->IsClosed();
}

// The reply header; the shared TS blocks themselves go the writer's byte path.
asio::awaitable<bool> DrainTs(std::shared_ptr<httpts::SubSession> s, std::vector<SubItem> items) {
  for (auto& it : items)
    if (it.kind == SubItem::kHttpHeader) co_await s->WriteHttpResponseHeader();
  co_return !s->Conn()->IsClosed();
}

}  // namespace

SubDrainFn RtmpDrain(std::shared_ptr<rtmp::ServerSession> s) {
  return [s](std::vector<SubItem> items) { return DrainRtmp(s, std::move(items)); };
}
SubDrainFn FlvDrain(std::shared_ptr<httpflv::SubSession> s) {
  return [s](std::vector<SubItem> items) { return DrainFlv(s, std::move(items)); };
}
SubDrainFn TsDrain(std::shared_ptr<httpts::SubSession> s) {
  return [s](std::vector<SubItem> items) { return DrainTs(s, std::move(items)); };
}
SubDrainFn Fmp4Drain(std::shared_ptr<httpfmp4::SubSession> s) {
  return [s](std::vector<SubItem> items) { return DrainMsgs(s, std::move(items)); };
}

}  // namespace logic::detail
