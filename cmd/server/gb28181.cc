#include "cmd/server/gb28181.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "cmd/server/devices.h"
#include "cmd/server/secret.h"
#include "internal/core/media/core.h"
#include "pkg/gbcms/drain.h"
#include "pkg/gbcms/sdk.h"
#include "lib/pkg/logger/slog.h"

namespace app {

class DeviceServer {
 public:
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread loop;
  std::shared_ptr<gbcms::Clinet> client;
  std::shared_ptr<gbcms::DrainQueues> queues;
  std::function<void()> close;
  bool closed = false;
};

bool GenerateDevicePassword(conf::Bootstrap& bc) {
  if (!bc.Sip.Password.empty() || bc.Sip.AllowRegisterWithoutPassword) return false;
  bc.Sip.Password = secret::RandomAlnum(16);
  return true;
}

namespace {

// The chosen stream server's "LanIP:HTTPPort" and LanIP.
core::VazApiFunc VazApi(lookupd::Core lookup) {
  return [lookup]() -> std::tuple<std::string, std::string, std::optional<std::string>> {
    if (!lookup) return {"", "", std::string("no stream server")};
    auto v = lookup.BestVAZ();
    if (!v) return {"", "", v.error()};
    return {v->LanIP + ":" + v->HTTP(), v->LanIP, std::nullopt};
  };
}

}  // namespace

std::shared_ptr<DeviceServer> StartDeviceServer(const conf::Bootstrap& bc, lookupd::Core lookup,
                                                std::shared_ptr<media::Core> device) {
  auto cfg = std::make_shared<gosip::Config>();
  cfg->Host = bc.Sip.Host;
  cfg->Port = bc.Sip.Port;
  cfg->CascadePort = bc.Sip.CascadePort;
  cfg->Domain = bc.Sip.Domain;
  cfg->UserAgent = bc.Sip.UserAgent;
  cfg->ID = bc.Sip.ID;
  cfg->Password = bc.Sip.Password;
  cfg->PortStart = bc.Sip.PortStart;
  cfg->PortEnd = bc.Sip.PortEnd;
  cfg->AllowRegisterWithoutPassword = bc.Sip.AllowRegisterWithoutPassword;
  auto s = std::make_shared<DeviceServer>();
  gbcms::ClientOptions o;
  o.cfg = cfg;
  o.cmsURL = AppBaseURL(bc);
  o.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(MaxKeepaliveMs(bc));
  o.core.server.sip.maxConnectionsPerPeer = bc.Sip.MaxConnsPerIP;
  s->queues = gbcms::DrainQueues::Start();
  if (device) {
    o.statusCh = device->StatusCh;
    o.deviceCh = device->DeviceCh;
    o.channelCh = device->ChannelCh;
    o.logsCh = device->LogsCh;
    o.onRegister = [device](const gosip::RegisterInput& in) { return device->Register(in); };
  } else {
    o.statusCh = s->queues->status;
    o.deviceCh = s->queues->devices;
    o.channelCh = s->queues->channels;
    o.logsCh = s->queues->logs;
  }
  o.alarmCh = s->queues->alarms;
  o.sipLogCh = s->queues->sipLogs;
  o.getVazApi = VazApi(std::move(lookup));
  auto [client, close] = gbcms::NewClient(s->io.get_executor(), std::move(o));
  s->client = client;
  s->close = close;
  s->loop = std::thread([s = s.get()] { s->io.run(); });
  if (s->client->core->Listening())
    slog::Info("GB28181 信令服务已启动", "port", static_cast<int64_t>(s->client->core->DebugServer().GetSipServer()->Port()));
  return s;
}

std::shared_ptr<gbcms::Clinet> DeviceServerBridge(const std::shared_ptr<DeviceServer>& s) {
  return s ? s->client : nullptr;
}

std::shared_ptr<finder::Engine> DeviceServerRecords(const std::shared_ptr<DeviceServer>& s) {
  return s && s->client && s->client->core ? s->client->core->Records : nullptr;
}

void CloseDeviceServer(const std::shared_ptr<DeviceServer>& s) {
  if (!s || s->closed) return;
  s->closed = true;
  s->close();
  if (s->queues) s->queues->Close();
  s->guard.reset();
  s->io.stop();
  if (s->loop.joinable()) s->loop.join();
}

}  // namespace app
