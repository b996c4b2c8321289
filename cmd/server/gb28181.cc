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
#include "lib/pkg/sse/trace_feed.h"

namespace app {

class DeviceServer {
 public:
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread loop;
  std::shared_ptr<gbcms::Clinet> client;
  std::shared_ptr<gbcms::DrainQueues> queues;
  std::shared_ptr<sse::TraceFeed> traces;
  std::function<void()> close;
  bool closed = false;

  // Idempotent: the bridge's close, then the loop.
  void Close() {
    if (closed) return;
    closed = true;
    if (close) close();
    if (traces) traces->Stop();
    if (queues) queues->Close();
    guard.reset();
    io.stop();
    if (!loop.joinable()) return;
    if (loop.get_id() == std::this_thread::get_id()) loop.detach();
    else loop.join();
  }
  // The client goes before the loop its sockets and timers live on.
  ~DeviceServer() {
    Close();
    client.reset();
  }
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
                                                std::shared_ptr<media::Core> device,
                                                std::shared_ptr<sse::Server> events,
                                                std::shared_ptr<alarmcore::AlarmCh> alarms) {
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
  o.maxKeepaliveMs = KeepaliveLimit(bc);
  o.core.server.sip.maxConnectionsPerPeer = bc.Sip.MaxConnsPerIP;
  s->queues = gbcms::DrainQueues::Start();
  if (device) {
    o.statusCh = device->StatusCh;
    o.deviceCh = device->DeviceCh;
    o.channelCh = device->ChannelCh;
    o.logsCh = device->LogsCh;
    // Weak: the device core holds the bridge, which holds this callback.
    o.onRegister = [weak = std::weak_ptr<media::Core>(device)](const gosip::RegisterInput& in)
        -> std::pair<gosip::RegisterOutput, std::optional<gosip::Error>> {
      if (auto d = weak.lock()) return d->Register(in);
      return {gosip::RegisterOutput{}, gosip::Error("设备不存在")};
    };
  } else {
    o.statusCh = s->queues->status;
    o.deviceCh = s->queues->devices;
    o.channelCh = s->queues->channels;
    o.logsCh = s->queues->logs;
  }
  o.alarmCh = alarms ? std::move(alarms) : s->queues->alarms;
  if (events) {
    auto texts = std::make_shared<conc::Chan<std::string>>(gbcms::DrainQueues::kSipLogCap);
    s->traces = sse::TraceFeed::Start(texts, std::move(events));
    o.sipLogCh = texts;
  } else {
    o.sipLogCh = s->queues->sipLogs;
  }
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
  // Whoever holds the bridge holds the server, so its loop outlives the client.
  return s && s->client ? std::shared_ptr<gbcms::Clinet>(s, s->client.get()) : nullptr;
}

std::shared_ptr<finder::Engine> DeviceServerRecords(const std::shared_ptr<DeviceServer>& s) {
  return s && s->client && s->client->core ? s->client->core->Records : nullptr;
}

void CloseDeviceServer(const std::shared_ptr<DeviceServer>& s) {
  if (s) s->Close();
}

}  // namespace app
