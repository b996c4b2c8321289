// The player kinds' drains: what a session writes itself from its queue. Every player writer
// has its connection (SubWriterDirect), so byte items (tags, chunks, TS blocks) never come
// here: the writer sends them. What is left is the reply header, the FLV file header and, for
// the players that remux on their own, the messages.
#include "vidadedav/pkg/httpflv/sub_session.h"
#include "vidadedav/pkg/httpfmp4/sub_session.h"
#include "vidadedav/pkg/httpts/sub_session.h"
#include "vidadedav/pkg/logic/group_impl.h"

namespace logic::detail {

namespace asio = boost::asio;

namespace {

template <class S>
asio::awaitable<bool> DrainSession(std::shared_ptr<S> s, std::vector<SubItem> items) {
  for (auto& it : items) {
    if (it.kind == SubItem::kHttpHeader) {
      co_await s->WriteHttpResponseHeader();
    } else if (it.kind == SubItem::kFlvHeader) {
      if constexpr (requires { s->WriteFlvHeader(); }) co_await s->WriteFlvHeader();
    } else if (it.kind == SubItem::kMsg && it.msg) {
      if constexpr (requires { s->Write(*it.msg); }) co_await s->Write(*it.msg);
    }
  }
  co_return !s->Conn()->IsClosed();
}

// RTMP players are queued byte items only.
asio::awaitable<bool> DrainNothing() { co_return true; }

}  // namespace

SubDrainFn RtmpDrain(std::shared_ptr<rtmp::ServerSession>) {
  return [](std::vector<SubItem>) { return DrainNothing(); };
}
SubDrainFn FlvDrain(std::shared_ptr<httpflv::SubSession> s) {
  return [s](std::vector<SubItem> items) { return DrainSession(s, std::move(items)); };
}
SubDrainFn TsDrain(std::shared_ptr<httpts::SubSession> s) {
  return [s](std::vector<SubItem> items) { return DrainSession(s, std::move(items)); };
}
SubDrainFn Fmp4Drain(std::shared_ptr<httpfmp4::SubSession> s) {
  return [s](std::vector<SubItem> items) { return DrainSession(s, std::move(items)); };
}

}  // namespace logic::detail
