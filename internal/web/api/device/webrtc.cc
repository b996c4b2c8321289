// WebRTC voice-talk signalling: HTTP routes that open, feed, keep and close a session through
// the device core, and a socket on which the same exchange runs as JSON messages.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "internal/web/api/device/device_api.h"
#include "internal/web/api/device/sockets.h"
#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/web/token.h"

namespace api {
namespace {

struct webrtcInput {
  std::string Type;
  std::int32_t ConnectType = 0;
  std::string ChannelID, SDP, Candidate;
};
struct candidateInput {
  std::string Data;
};
struct sessionOutput {
  std::string DeviceID, SessionID;
};
struct connectOutput {
  std::string DeviceID, SessionID, WsURL;
};

}  // namespace
}  // namespace api

OMB_REFLECT(api::webrtcInput, OMB_FIELD(api::webrtcInput, Type, "Type", R"(json:"type")"),
            OMB_FIELD(api::webrtcInput, ConnectType, "ConnectType", R"(json:"connect_type")"),
            OMB_FIELD(api::webrtcInput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(api::webrtcInput, SDP, "SDP", R"(json:"sdp")"),
            OMB_FIELD(api::webrtcInput, Candidate, "Candidate", R"(json:"candidate")"));
OMB_REFLECT(api::candidateInput, OMB_FIELD(api::candidateInput, Data, "Data", R"(json:"data")"));
OMB_REFLECT(api::sessionOutput, OMB_FIELD(api::sessionOutput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(api::sessionOutput, SessionID, "SessionID", R"(json:"session_id")"));
OMB_REFLECT(api::connectOutput, OMB_FIELD(api::connectOutput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(api::connectOutput, SessionID, "SessionID", R"(json:"session_id")"),
            OMB_FIELD(api::connectOutput, WsURL, "WsURL", R"(json:"ws_url")"));
OMB_REFLECT(media::Core::WebrtcSDPInput,
            OMB_FIELD(media::Core::WebrtcSDPInput, SessionID, "SessionID", R"(json:"session_id")"),
            OMB_FIELD(media::Core::WebrtcSDPInput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(media::Core::WebrtcSDPInput, Type, "Type", R"(json:"type")"),
            OMB_FIELD(media::Core::WebrtcSDPInput, SDP, "SDP", R"(json:"sdp")"),
            OMB_FIELD(media::Core::WebrtcSDPInput, ConnectType, "ConnectType", R"(json:"connect_type")"));
OMB_REFLECT(media::Core::WebrtcSDPOutput, OMB_FIELD(media::Core::WebrtcSDPOutput, Type, "Type", R"(json:"type")"),
            OMB_FIELD(media::Core::WebrtcSDPOutput, SDP, "SDP", R"(json:"sdp")"),
            OMB_FIELD(media::Core::WebrtcSDPOutput, IsRelay, "IsRelay", R"(json:"is_relay")"));

namespace api {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kSessionTokenLifetime = std::chrono::seconds(9);
constexpr std::size_t kQueue = 3;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Queue = asio::experimental::channel<void(error_code, std::string)>;

// One signalling socket; its three tasks run on one loop and share only this.
struct webrtcConn {
  webrtcConn(std::shared_ptr<wsock::Conn> c, std::shared_ptr<media::Core> d, std::string dev, std::string sid,
             asio::any_io_executor ex)
      : conn(std::move(c)), send(ex, kQueue), d(std::move(d)), deviceID(std::move(dev)), sessionID(std::move(sid)),
        heartbeat(ex) {}
  std::shared_ptr<wsock::Conn> conn;
  Queue send;
  std::shared_ptr<media::Core> d;
  std::string deviceID, sessionID;
  asio::steady_timer heartbeat;
  bool ended = false;  // the connection's context
};

std::string Lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

std::string Typed(std::string_view type, std::string_view msg = {}) {
  nlohmann::ordered_json j;
  j["type"] = type;
  if (!msg.empty()) j["msg"] = msg;
  return j.dump();
}

asio::awaitable<void> Writer(std::shared_ptr<webrtcConn> w) {
  for (;;) {
    auto [ec, text] = co_await w->send.async_receive(kAwait);
    if (ec) break;
    if (error_code sent = co_await w->conn->WriteText(std::move(text))) {
      slog::Warn("webrtc send", slog::Err(sent.message()));
      w->conn->Close();
      slog::Debug("client write quit");
      break;
    }
  }
  // Nobody takes from the queue any more: whoever waits to queue is woken (closing alone wakes
  // only receivers) and whoever queues later is refused.
  w->send.cancel();
  w->send.close();
}

asio::awaitable<void> Heartbeat(std::shared_ptr<webrtcConn> w) {
  auto every = std::chrono::milliseconds(1);
  while (!w->ended) {
    w->heartbeat.expires_after(every);
    every = std::chrono::seconds(6);
    co_await w->heartbeat.async_wait(kAwait);
  }
  (void)w->send.try_send(error_code(), Typed("Done", "结束"));
}

// The answer to one message; nullopt when it does not decode.
std::optional<std::string> Answer(webrtcConn& w, const std::string& text) {
  webrtcInput in;
  if (!jsonx::Unmarshal(text, in)) return std::nullopt;
  std::string type = Lower(in.Type);
  if (type == "sdp") {
    media::Core::WebrtcSDPInput offer{w.sessionID, in.ChannelID, in.Type, in.SDP, in.ConnectType};
    auto out = w.d->WebrtcSDP(conc::Context(), offer, w.deviceID);
    nlohmann::ordered_json j;
    j["type"] = "sdp";
    j["sdp"] = out ? out->SDP : std::string();
    j["is_relay"] = out ? out->IsRelay : false;
    return j.dump();
  }
  if (type == "candidate") {
    (void)w.d->WebrtcCandidate(conc::Context(), w.deviceID, w.sessionID, in.Candidate);
    return Typed("candidate");
  }
  if (type == "ping") return Typed("pong");
  return Typed("Err", "未知类型");
}

asio::awaitable<void> Reader(std::shared_ptr<webrtcConn> w) {
  if (co_await w->conn->Accept()) {
    w->send.close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, Writer(w), LogEnd("webrtc writer"));
  (void)co_await w->conn->WriteText(Typed("webrtc"));
  asio::co_spawn(ex, Heartbeat(w), LogEnd("webrtc heartbeat"));
  std::string err;
  for (;;) {
    auto m = co_await w->conn->Read();
    if (!m) {
      err = m.error().message();
      break;
    }
    auto answer = Answer(*w, m->data);
    if (!answer) {
      err = "invalid JSON message";
      break;
    }
    auto [ec] = co_await w->send.async_send(error_code(), std::move(*answer), kAwait);
    if (ec) {
      err = "the writer has ended";
      break;
    }
  }
  slog::Error("websocket", slog::Err(err));
  w->conn->Close();
  slog::Debug("client write quit");
  w->ended = true;
  w->heartbeat.cancel();
}

}  // namespace

void DeviceAPI::webrtcConnect(http::Context& c) const {
  const std::string id(c.Param("id"));
  auto sid = core_->WebrtcConnect(conc::Context(), id);
  if (!sid) return web::Fail(c, sid.error());
  web::Success(c, connectOutput{id, *sid,
                                SocketBase(c) + "/devices/" + id + "/rtc/" + *sid + "?token=Bearer " +
                                    SocketToken(c, uc_->Conf, kSessionTokenLifetime)});
}

void DeviceAPI::webrtcSDP(http::Context& c) const {
  media::Core::WebrtcSDPInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  if (in.ConnectType <= 0) return web::Fail(c, web::ErrBadRequest.Msg("连接类型有误"));
  in.SessionID = std::string(c.Param("sid"));
  auto out = core_->WebrtcSDP(conc::Context(), in, std::string(c.Param("id")));
  if (!out) return web::Fail(c, out.error());
  web::Success(c, *out);
}

void DeviceAPI::webrtcCandidate(http::Context& c) const {
  candidateInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  const std::string id(c.Param("id")), sid(c.Param("sid"));
  if (auto st = core_->WebrtcCandidate(conc::Context(), id, sid, in.Data); !st) return web::Fail(c, st.error());
  web::Success(c, sessionOutput{id, sid});
}

void DeviceAPI::webrtcKeepAlive(http::Context& c) const {
  const std::string id(c.Param("id")), sid(c.Param("sid"));
  if (auto st = core_->WebrtcKeepAlive(conc::Context(), id, sid); !st) return web::Fail(c, st.error());
  web::Success(c, sessionOutput{id, sid});
}

void DeviceAPI::webrtcDisconnect(http::Context& c) const {
  const std::string id(c.Param("id")), sid(c.Param("sid"));
  if (auto st = core_->WebrtcDisconnect(conc::Context(), id, sid); !st) return web::Fail(c, st.error());
  web::Success(c, sessionOutput{id, sid});
}

void DeviceAPI::webrtc(http::Context& c) const {
  auto conn = wsock::Upgrade(c, SignallingSocket());
  if (!conn) return web::Fail(c, web::ErrBadRequest.With(conn.error()));
  auto ex = conc::TimerExecutor();
  auto w = std::make_shared<webrtcConn>(*conn, core_, std::string(c.Param("id")), std::string(c.Param("sid")), ex);
  asio::co_spawn(ex, Reader(std::move(w)), LogEnd("webrtc"));
}

}  // namespace api
