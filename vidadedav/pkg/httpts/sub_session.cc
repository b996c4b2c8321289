#include "vidadedav/pkg/httpts/sub_session.h"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "vidadedav/pkg/base/httpsub/websocket.h"

namespace httpts {

namespace asio = boost::asio;

const Error ErrInvalidName = Error::New("vaz.httpts: invalid app or stream name");

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("httpts");
  return l;
}

const std::string& HttptsResponseHeader() {
  static const std::string h = base::MakeHttpSubReplyHeader("video/mp2t");
  return h;
}

namespace {

connection::Block Adopt(std::vector<uint8_t> b) {
  return connection::Block(std::make_shared<const std::vector<uint8_t>>(std::move(b)));
}

// The last bytes of a disposed session: queued behind what is already waiting, then the
// connection closes once the writer has drained them (bounded by the write deadline).
asio::awaitable<void> WriteLastAndClose(std::shared_ptr<connection::Connection> conn, bool ws,
                                        std::vector<connection::Block> blocks) {
  for (auto& b : blocks) {
    if (ws) {
      std::vector<connection::Block> frame;
      frame.emplace_back(std::make_shared<const std::vector<uint8_t>>(base::MakeWsBinaryHeader(b.size())));
      frame.push_back(std::move(b));
      co_await conn->Writev(std::move(frame));
    } else {
      co_await conn->Write(std::move(b));
    }
  }
  co_await conn->Flush();
  conn->Close();
}
}  // namespace

SubSession::SubSession(base::HttpSubConn conn, bool isWebSocket, std::string websocketKey, base::UrlContext urlCtx)
    : HttpSubSessionBase(base::MakeHttpSubOption(std::move(conn), base::SessionTypeTsSub, isWebSocket,
                                                 std::move(websocketKey), std::move(urlCtx), Log())) {
  log_ = Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this)));
  log_.Infof("[{}] lifecycle new httpts SubSession. session={}, remote addr={}", UniqueKey(),
             static_cast<const void*>(this), core_.Conn()->RemoteAddr());
  core_.UseLog(&log_);
}

SubSession::~SubSession() = default;

asio::awaitable<Error> SubSession::RunLoop() { return core_.RunLoop(); }

asio::awaitable<void> SubSession::WriteHttpResponseHeader() {
  Log().Debugf("[{}] > W http response header.", UniqueKey());
  // Named: g++ 12 mishandles temporaries that live across co_await.
  connection::Block h = base::StaticBlock(HttptsResponseHeader());
  co_await core_.WriteHttpResponseHeader(std::move(h));
}

std::vector<connection::Block> SubSession::takePending() {
  std::vector<connection::Block> out;
  out.swap(pending_);
  return out;
}

asio::awaitable<void> SubSession::Write(base::RtmpMsg msg) {
  std::vector<connection::Block> out;
  {
    std::lock_guard lk(mu_);
    if (!rtmp2MpegtsRemuxer_) {
      rtmp2MpegtsRemuxer_ = remux::NewRtmp2MpegtsRemuxer(this);
      rtmp2MpegtsRemuxer_->WithLog(log_);
    }
    rtmp2MpegtsRemuxer_->FeedRtmpMessage(msg);
    out = takePending();
  }
  for (auto& b : out) co_await core_.Write(std::move(b));
}

void SubSession::OnPatPmt(std::vector<uint8_t> b) {
  log_.Info("write PAT and PMT");
  pending_.push_back(Adopt(std::move(b)));
}

void SubSession::OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame&, bool) {
  pending_.push_back(Adopt(std::move(tsPackets)));
}

Error SubSession::Dispose() {
  Log().Infof("[{}] lifecycle dispose httpts SubSession.", UniqueKey());
  std::vector<connection::Block> last;
  {
    std::lock_guard lk(mu_);
    // A close already waits behind the last packets: closing now would lose them.
    if (closeDeferred_) return {};
    if (rtmp2MpegtsRemuxer_) rtmp2MpegtsRemuxer_->FlushAudio();
    last = takePending();
    closeDeferred_ = !last.empty() && !core_.Conn()->IsClosed();
  }
  const auto& conn = core_.Conn();
  if (last.empty() || conn->IsClosed()) {  // nothing to send, or no one to send it to
    core_.Dispose();
    return {};
  }
  asio::co_spawn(conn->GetExecutor(), WriteLastAndClose(conn, IsWebSocket(), std::move(last)),
                 [conn](std::exception_ptr e) {
                   if (!e) return;
                   conn->Close();
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     Log().Errorf("write last ts packets failed. err={}", x.what());
                   }
                 });
  return {};
}

void SubSession::SetLogAppAndStream(const std::string& appName, const std::string& streamName) {
  log_ = log_.WithPrefix(appName).WithPrefix(streamName);
  std::lock_guard lk(mu_);
  if (rtmp2MpegtsRemuxer_) rtmp2MpegtsRemuxer_->WithLog(log_);
}

std::expected<std::shared_ptr<SubSession>, Error> NewSubSession(base::HttpSubConn conn, bool isWebSocket,
                                                                std::string websocketKey, base::UrlContext urlCtx) {
  std::string app = urlCtx.PathWithoutLastItem;
  std::string stream = urlCtx.LastItemOfPath;
  if (stream.ends_with(".ts")) stream.resize(stream.size() - 3);
  return base::NewCheckedHttpSub<SubSession>(std::move(conn), isWebSocket, std::move(websocketKey), std::move(urlCtx),
                                             app, stream, ErrInvalidName, Log());
}

}  // namespace httpts
