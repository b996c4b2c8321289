// PL voice broadcast: the timed broadcast through the device core, and the live one, where a
// browser's socket opens a room, the devices join it with sockets of their own and every
// message of the browser goes to all of them in the browser's order.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <nlohmann/json.hpp>

#include "internal/web/api/device/broadcast_room.h"
#include "internal/web/api/device/device_api.h"
#include "internal/web/api/device/sockets.h"
#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/xcrypto/random.h"

OMB_REFLECT(media::Core::BroadcastInput, OMB_FIELD(media::Core::BroadcastInput, URL, "URL", R"(json:"url")"),
            OMB_FIELD(media::Core::BroadcastInput, Duration, "Duration", R"(json:"duration")"),
            OMB_FIELD(media::Core::BroadcastInput, Timing, "Timing", R"(json:"timing")"),
            OMB_FIELD(media::Core::BroadcastInput, DeviceIDs, "DeviceIDs", R"(json:"device_ids")"));

namespace api {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr auto kJoinStep = std::chrono::milliseconds(50);
constexpr int kJoinTries = 1000;
constexpr std::size_t kSendPool = 5;  // sends of one message under way at once

std::string Notice(std::string_view type, std::string_view msg = {}) {
  nlohmann::ordered_json j;
  j["type"] = type;
  if (!msg.empty()) j["msg"] = msg;
  return j.dump();
}

bool EndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == boost::beast::websocket::error::closed ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

std::vector<std::string> SplitIDs(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    auto comma = text.find(',', at);
    out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

asio::awaitable<void> SendOne(std::shared_ptr<plBroadcastConn> d, wsock::Kind kind,
                              std::shared_ptr<const std::string> data) {
  slog::Info("向设备发送数据", slog::Int("size", static_cast<std::int64_t>(data->size())));
  error_code ec = co_await d->conn->Write(kind, data);
  if (!ec) co_return;
  if (EndOfStream(ec))
    slog::Error("设备主动断开", slog::String("deviceID", d->did), slog::String("roomID", d->roomID));
  else
    slog::Error("WriteMessage", slog::Err(ec.message()));
}

// One message to every device, at most kSendPool sends at a time; returns when all ended.
asio::awaitable<void> SendAll(const std::vector<std::shared_ptr<plBroadcastConn>>& ipcs, wsock::Kind kind,
                              std::shared_ptr<const std::string> data) {
  auto ex = co_await asio::this_coro::executor;
  auto running = std::make_shared<std::size_t>(0);
  auto wake = std::make_shared<asio::steady_timer>(ex);
  auto wait = [&]() {
    wake->expires_at(asio::steady_timer::time_point::max());
    return wake->async_wait(asio::as_tuple(asio::use_awaitable));
  };
  for (const auto& d : ipcs) {
    while (*running >= kSendPool) co_await wait();
    ++*running;
    asio::co_spawn(ex, SendOne(d, kind, data), asio::bind_executor(ex, [running, wake](std::exception_ptr e) {
                     LogEnd("realTimeBroadcast send")(e);
                     --*running;
                     wake->cancel();
                   }));
  }
  while (*running > 0) co_await wait();
}

struct Room {
  std::shared_ptr<plBroadcastRoom> rooms;
  std::string id;
  std::vector<std::string> ids;
  std::vector<std::string> addresses;
};

asio::awaitable<void> Relay(std::shared_ptr<wsock::Conn> browser, Room room) {
  auto ipcs = room.rooms->Conns(room.id);
  if (!ipcs) {
    (void)co_await browser->WriteText(Notice("ERROR", "未取到 IPC"));
    co_return;
  }
  if (error_code ec = co_await browser->WriteText(Notice("SEND"))) {
    slog::Error("WriteJSON", slog::Err(ec.message()), slog::String("roomID", room.id));
    co_return;
  }
  slog::Debug("roomID ,ipcs 长度", slog::Int("size", static_cast<std::int64_t>(ipcs->size())));
  for (;;) {
    auto m = co_await browser->Read();
    if (!m) {
      if (m.error() != asio::error::eof)
        slog::Error("_, msg, err := s.conn.ReadMessage()", slog::Err(m.error().message()));
      co_return;
    }
    co_await SendAll(*ipcs, m->kind, std::make_shared<const std::string>(std::move(m->data)));
  }
}

asio::awaitable<void> BrowserSession(std::shared_ptr<wsock::Conn> browser, Room room) {
  // However it ends: the room goes (its device sockets with it), then the browser's socket.
  struct End {
    std::shared_ptr<wsock::Conn> browser;
    std::shared_ptr<plBroadcastRoom> rooms;
    std::string id;
    ~End() {
      rooms->Del(id);
      browser->Close();
    }
  } end{browser, room.rooms, room.id};
  if (co_await browser->Accept()) co_return;
  for (const auto& url : room.addresses) {
    slog::Debug("pl设备语音广告连接地址", slog::String("url", url), slog::String("roomID", room.id));
    (void)co_await browser->WriteText(Notice("CLIENT", url));
  }
  asio::steady_timer step(co_await asio::this_coro::executor);
  for (int i = 0; i < kJoinTries; ++i) {
    auto now = room.rooms->Conns(room.id);
    if (now && now->size() >= room.ids.size()) break;
    step.expires_after(kJoinStep);
    co_await step.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto joined = room.rooms->Conns(room.id);
  std::size_t size = joined ? joined->size() : 0;
  slog::Debug("设备加入数量", slog::String("roomID", room.id), slog::Int("size", static_cast<std::int64_t>(size)),
              slog::Int("count", static_cast<std::int64_t>(room.ids.size())));
  if (size == 0) {
    (void)co_await browser->WriteText(Notice("ERROR", "设备未拉流"));
    co_return;
  }
  if (size < room.ids.size())
    slog::Error("pl私有协议语音广播，部分设备未能连接到平台", slog::Strings("deviceIDs", room.ids));
  co_await Relay(browser, std::move(room));
}

// A device only receives: its socket is read for the protocol's own frames until it ends or
// its room closes it.
asio::awaitable<void> DeviceSession(std::shared_ptr<plBroadcastRoom> rooms, std::shared_ptr<plBroadcastConn> cli) {
  if (co_await cli->conn->Accept()) co_return;
  if (auto added = rooms->Add(cli->roomID, cli); !added) {
    slog::Error("d.sbroom.Add(roomID, cli)", slog::Err(added.error()), slog::String("deviceID", cli->did),
                slog::String("roomID", cli->roomID));
    cli->conn->Close();
    co_return;
  }
  for (;;) {
    auto m = co_await cli->conn->Read();
    if (!m) break;
  }
  cli->conn->Close();
}

}  // namespace

void DeviceAPI::broadcast(http::Context& c) const {
  media::Core::BroadcastInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  if (auto e = CheckIDs(in.DeviceIDs)) return web::Fail(c, *e);
  auto out = core_->TimingBroadcast(conc::Context(), in);
  if (!out) return web::Fail(c, out.error());
  web::Success(c, *out);
}

void DeviceAPI::realTimeBroadcast(http::Context& c) const {
  Room room{sbroom_, xcrypto::RandomString(32, kAlnum), SplitIDs(c.Query("device_ids")), {}};
  if (auto e = CheckIDs(room.ids)) return web::Fail(c, *e);
  // Devices are always given plain addresses; each carries the key that admits it.
  std::string base = LinkBase(c);
  if (auto p = base.find("http://"); p != std::string::npos) base.replace(p, 7, "ws://");
  if (auto p = base.find("https://"); p != std::string::npos) base.replace(p, 8, "ws://");
  std::map<std::string, std::string> keys;
  for (const auto& id : room.ids) {
    auto& key = keys[id];
    if (key.empty()) key = xcrypto::RandomString(32, kAlnum);
    room.addresses.push_back(base + "/devices/client/broadcast?did=" + id + "&rid=" + room.id + "&token=" + key);
  }
  auto conn = wsock::Upgrade(c, RelaySocket());
  if (!conn) return web::Fail(c, web::ErrBadRequest.With(conn.error()));
  sbroom_->CreateRoom(room.id, std::move(keys));
  asio::co_spawn(conc::TimerExecutor(), BrowserSession(*conn, std::move(room)), LogEnd("realTimeBroadcast"));
}

void DeviceAPI::clientRealTimeBroadcast(http::Context& c) const {
  const std::string did = c.Query("did"), rid = c.Query("rid");
  if (did.empty() || rid.empty())
    slog::Debug("clientRealTimeBroadcast 参数为空", slog::String("deviceID", did), slog::String("roomID", rid));
  // Only a device that a room asked for, with the key of its address, may join.
  if (!sbroom_->Admits(rid, did, c.Query("token")))
    return web::Fail(c, web::ErrUnauthorizedToken.Msg("身份验证失败"));
  auto conn = wsock::Upgrade(c, DeviceSocket());
  if (!conn) return web::Fail(c, web::ErrBadRequest.With(conn.error()));
  auto cli = std::make_shared<plBroadcastConn>(plBroadcastConn{*conn, did, rid});
  asio::co_spawn(conc::TimerExecutor(), DeviceSession(sbroom_, std::move(cli)), LogEnd("clientRealTimeBroadcast"));
}

}  // namespace api
