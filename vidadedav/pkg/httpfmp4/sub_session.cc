/*
 * Turns RTMP messages into fragmented MP4 writes on one player's connection. Write pushes a
 * message into the remuxer, which calls back into the session; the callbacks queue blocks in
 * pending_, and Write takes that queue and sends it. The callbacks take no lock of their own
 * because they run inside Push, with mu_ already held. NewSubSession and the constructor derive
 * the app and stream names with the same helpers, so the names checked are the names kept.
 */
#include "vidadedav/pkg/httpfmp4/sub_session.h"

#include <fmt/format.h>


namespace httpfmp4 {

namespace asio = boost::asio;

const Error ErrInvalidName = Error::New("vaz.httpfmp4: invalid app or stream name");

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("httpfmp4");
  return l;
}

const std::string& Httpfmp4ResponseHeader() {
  static const std::string h = base::MakeHttpSubReplyHeader("video/mp4");
  return h;
}

namespace {
std::string AppNameOf(const base::UrlContext& c) {
  std::string_view app = c.PathWithoutLastItem;
  // Only a leading "m4s/" goes: "m4s/live" gives "live", while "a/b" stays whole.
  if (app.starts_with("m4s/")) app.remove_prefix(4);
  return std::string(app);
}
std::string StreamNameOf(const base::UrlContext& c) {
  std::string_view s = c.LastItemOfPath;
  // A last item of just ".mp4" leaves an empty name, which NewSubSession refuses.
  if (s.ends_with(".mp4")) s.remove_suffix(4);
  return std::string(s);
}
}  // namespace

// urlCtx is passed on without a move because app_ and stream_ are still read from it after the
// base is built.
SubSession::SubSession(base::HttpSubConn conn, bool isWebSocket, std::string websocketKey, base::UrlContext urlCtx)
    : HttpSubSessionBase(base::MakeHttpSubOption(std::move(conn), base::SessionTypeFmp4Sub, isWebSocket,
                                                 std::move(websocketKey), urlCtx, Log())),
      app_(AppNameOf(urlCtx)),
      stream_(StreamNameOf(urlCtx)) {
  log_ = Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this)));
  log_.Infof("new http fmp4 sub session, uniquekey:{}, url:{}", UniqueKey(), core_.Url());
}

asio::awaitable<Error> SubSession::RunLoop() { return core_.RunLoop(); }

asio::awaitable<void> SubSession::WriteHttpResponseHeader() {
  Log().Debugf("[{}] > W fmp4 response header.", UniqueKey());
  // Named: g++ 12 mishandles temporaries that live across co_await.
  connection::Block h = base::StaticBlock(Httpfmp4ResponseHeader());
  co_await core_.WriteHttpResponseHeader(std::move(h));
}

asio::awaitable<void> SubSession::Write(base::RtmpMsg msg) {
  std::vector<std::vector<connection::Block>> out;
  {
    std::lock_guard lk(mu_);
    if (!rtmp2Fmp4Remuxer_) {
      rtmp2Fmp4Remuxer_ = std::make_unique<remux::Rtmp2Fmp4Remuxer>(static_cast<remux::IRtmp2Fmp4muxerObserver*>(this));
    }
    rtmp2Fmp4Remuxer_->Push(msg);
    // Swapping with the empty local leaves pending_ ready for the next message and lets mu_ go
    // before the first co_await, so the lock is never held across a suspension.
    out.swap(pending_);
  }
  for (auto& bs : out) co_await core_.Writev(std::move(bs));
}

void SubSession::OnInitFmp4(std::vector<uint8_t> init) {
  pending_.emplace_back().emplace_back(std::make_shared<const std::vector<uint8_t>>(std::move(init)));
}

void SubSession::OnFmp4Packets(std::vector<uint8_t> b, int64_t, bool) {
  pending_.emplace_back().emplace_back(std::make_shared<const std::vector<uint8_t>>(std::move(b)));
}

void SubSession::OnFmp4Fragment(fmp4::Fragment f, int64_t, bool) {
  // One holder keeps the head and the references to the samples until the write is done.
  auto owner = std::make_shared<const fmp4::Fragment>(std::move(f));
  auto& bs = pending_.emplace_back();
  // One block for the head plus one per payload, so 3 payloads make 4 blocks. The spans must come
  // from owner, as f has been moved from.
  bs.reserve(1 + owner->Payloads.size());
  bs.emplace_back(owner, std::span<const uint8_t>(owner->Head));
  for (const auto& p : owner->Payloads) bs.emplace_back(owner, p.span());
}

Error SubSession::Dispose() {
  // exchange returns the earlier value, so of several concurrent callers just one goes on to close
  // the connection.
  if (disposeOnce_.exchange(true)) return {};
  log_.Info("lifecycle dispose http fmp4 SubSession.");
  core_.Dispose();
  return {};
}

void SubSession::SetLogAppAndStream(const std::string& appName, const std::string& streamName) {
  log_ = log_.WithPrefix(appName).WithPrefix(streamName);
}

std::expected<std::shared_ptr<SubSession>, Error> NewSubSession(base::HttpSubConn conn, bool isWebSocket,
                                                                std::string websocketKey, base::UrlContext urlCtx) {
  // Both names are copied out before urlCtx is moved into the call below.
  std::string app = AppNameOf(urlCtx);
  std::string stream = StreamNameOf(urlCtx);
  return base::NewCheckedHttpSub<SubSession>(std::move(conn), isWebSocket, std::move(websocketKey), std::move(urlCtx),
                                             app, stream, ErrInvalidName, Log());
}

}  // namespace httpfmp4
