// GB28181 voice talk: the address of a short-lived socket, and the socket whose messages are
// the audio that goes to the device's talk connection.
#include <boost/asio/co_spawn.hpp>

#include <nlohmann/json.hpp>

#include "internal/web/api/device/device_api.h"
#include "internal/web/api/device/sockets.h"
#include "lib/gbsdk/pkg/gosip/talk.h"
#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/on_blocking.h"

namespace api {
namespace asio = boost::asio;

namespace {

constexpr auto kTalkTokenLifetime = std::chrono::seconds(10);

// The socket as the talk's byte source: each message is one read, cut to the buffer. Empty
// messages are skipped: a read of 0 bytes ends the talk.
class SocketAudio final : public gosip::AudioReader {
 public:
  explicit SocketAudio(std::shared_ptr<wsock::Conn> c) : c_(std::move(c)) {}
  asio::awaitable<std::expected<size_t, gosip::Error>> Read(std::span<char> buf) override {
    for (;;) {
      auto m = co_await c_->Read();
      if (!m) co_return std::unexpected(gosip::Error(m.error().message()));
      if (m->data.empty()) continue;
      size_t n = std::min(m->data.size(), buf.size());
      std::memcpy(buf.data(), m->data.data(), n);
      co_return n;
    }
  }

 private:
  std::shared_ptr<wsock::Conn> c_;
};

asio::awaitable<void> TalkSession(std::shared_ptr<wsock::Conn> conn, std::shared_ptr<media::Core> core,
                                  std::string deviceID, std::string channelID) {
  if (co_await conn->Accept()) co_return;
  (void)co_await conn->WriteText(R"({"type":"pong"})");
  auto audio = std::make_shared<SocketAudio>(conn);
  // The device is looked up in the store: off the loop. The talk then ends the socket.
  auto start = [core, deviceID, channelID, audio, conn]() -> media::Status {
    return core->StartBroadcast(conc::Context(), deviceID, channelID, audio, [conn] { conn->Close(); });
  };
  auto started = co_await conc::OnBlocking(start);
  if (!started) {
    slog::Warn("talkWebsocket", slog::Err(started.error().Text()));
    conn->Close();
  }
}

}  // namespace

void DeviceAPI::getTalkWebsocket(http::Context& c) const {
  const std::string id(c.Param("id"));
  if (!ValidID(id)) return web::Fail(c, web::ErrNotFound.Msg("设备不存在"));
  auto transport = core_->BroadcastReady(conc::Context(), id);
  if (!transport) return web::Fail(c, transport.error());
  nlohmann::ordered_json out;
  out["talk_url"] = SocketBase(c) + "/channels/" + id + "/talk?token=Bearer " + SocketToken(c, uc_->Conf, kTalkTokenLifetime);
  out["transport"] = *transport;
  c.JSONText(200, out.dump());
}

void DeviceAPI::talkWebsocket(http::Context& c) const {
  const std::string id(c.Param("id"));
  auto got = core_->GetChannel(id);
  if (!got) return web::Fail(c, web::ErrBadRequest.With(got.error().Text()));
  if (!got->second) return web::Fail(c, web::ErrNotFound.Msg("设备不存在"));
  auto conn = wsock::Upgrade(c, TalkSocket());
  if (!conn) return web::Fail(c, web::ErrBadRequest.With(conn.error()));
  asio::co_spawn(conc::TimerExecutor(), TalkSession(*conn, core_, got->first.DeviceID, got->first.BID),
                 LogEnd("talkWebsocket"));
}

}  // namespace api
