// Voice talk and broadcast through the device's bridge, and the commands that have no device
// path in this system (timed broadcast, the other family's generic command, WebRTC signalling).
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>

#include "internal/core/media/await.h"
#include "internal/core/media/core_internal.h"
#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/go.h"

namespace media {

Res<std::string> Core::BroadcastReady(conc::Context, const std::string& channelID) {
  auto got = GetChannel(channelID);
  if (!got) return std::unexpected(got.error());
  if (!got->second) return std::unexpected(web::ErrNotFound.Msg("设备不存在"));
  const Channel& ch = got->first;
  auto b = Iface<Broadcaster>{this}.Get(ch.Protocol);
  if (!b) return std::unexpected(web::ErrDevice.Msg(b.error()));
  auto [transport, r] = Await((*b)->SipBroadcast(ch.DeviceID, ch.GetID()));
  if (!r) return std::unexpected(web::ErrDevice.Msg(r.error()));
  return transport;
}

Res<std::shared_ptr<Broadcaster>> Core::deviceBroadcaster(const std::string& deviceID) {
  Device dev;
  if (auto r = store_->GetDevice(dev, deviceID); !r) {
    if (NotFound(r.error()))
      return std::unexpected(web::ErrNotFound.Msg("设备不存在")
                                 .Withf("err[{}] := c.store.GetDevice(&dev, deviceID[{}])", Text(r.error()),
                                        deviceID));
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.GetDevice(&dev, id[{}])", Text(r.error()), deviceID));
  }
  auto b = Iface<Broadcaster>{this}.Get(dev.Protocol);
  if (!b) return std::unexpected(web::ErrDevice.Msg(b.error()));
  return *b;
}

Status Core::Broadcast(conc::Context, const std::string& deviceID, const std::string& channelID,
                       std::shared_ptr<gosip::AudioReader> audio) {
  auto b = deviceBroadcaster(deviceID);
  if (!b) return std::unexpected(b.error());
  // The caller's socket has already been answered: a talk that breaks off is only logged.
  if (auto r = Await((*b)->Talk(deviceID, channelID, std::move(audio))); !r) log_.Warn("talk", slog::Err(r.error()));
  return {};
}

Status Core::StartBroadcast(conc::Context, const std::string& deviceID, const std::string& channelID,
                            std::shared_ptr<gosip::AudioReader> audio, std::function<void()> done) {
  auto b = deviceBroadcaster(deviceID);
  if (!b) return std::unexpected(b.error());
  auto log = log_;
  asio::co_spawn(conc::TimerExecutor(), (*b)->Talk(deviceID, channelID, std::move(audio)),
                 [log, keep = *b, done = std::move(done)](std::exception_ptr e, Result r) {
                   if (e) log.Error("talk", slog::String("err", conc::ExceptionText(e)));
                   else if (!r) log.Warn("talk", slog::Err(r.error()));
                   if (done) done();
                 });
  return {};
}

namespace {

// The parameters of the timed-broadcast command; mode 1 plays at a time, 2 at once.
void FormBroadcastCommand(const slog::Logger& log, const std::string& deviceID, const std::string& url,
                          int64_t duration, int64_t timing) {
  const int mode = timing > 0 ? 1 : 2;
  log.Debug("PL_COMMAND_BCAST_PLAY", slog::String("device_id", deviceID), slog::String("mode", std::to_string(mode)),
            slog::String("duration", std::to_string(duration)), slog::String("timing", std::to_string(timing)),
            slog::String("bcast_url", url));
}

}  // namespace

Res<BatchHandleOutput> Core::TimingBroadcast(conc::Context, const BroadcastInput& in) {
  BatchHandleOutput out;
  for (const auto& id : in.DeviceIDs)
    DoBatchHandle(out, id, [&]() -> Status {
      FormBroadcastCommand(log_, id, in.URL, in.Duration, in.Timing);
      return {};
    });
  return out;
}

Status Core::TimingBroadcast2(conc::Context, const BroadcastInput2& in) {
  FormBroadcastCommand(log_, in.DeviceID, in.URL, in.Duration, in.Timing);
  return {};
}

Res<std::string> Core::PLCommonHandler(conc::Context, const std::string&, const std::string&, const std::string&) {
  return std::string();
}

Res<std::string> Core::WebrtcConnect(conc::Context, const std::string&) { return std::string(); }

Res<Core::WebrtcSDPOutput> Core::WebrtcSDP(conc::Context, const WebrtcSDPInput&, const std::string&) {
  return WebrtcSDPOutput{};
}

Status Core::WebrtcCandidate(conc::Context, const std::string&, const std::string&, const std::string&) { return {}; }

Status Core::WebrtcKeepAlive(conc::Context, const std::string&, const std::string&) { return {}; }

Status Core::WebrtcDisconnect(conc::Context, const std::string&, const std::string&) { return {}; }

void Core::UpdateGBBaseConfig(conc::Context, const api::device::GBBaseConfigReply&) { throw std::logic_error("待实现"); }

}  // namespace media
