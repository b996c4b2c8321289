// The manager's built-in GB28181 server: made when the gb28181 section is on, its /api/gb
// routes on both engines, started after the other listeners and disposed with the manager.
// The manager is its play observer: invitations open the group's program-stream input.
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/gb28181/sip/gb_server.h"
#include "vidadedav/pkg/httpapi/api/gb28181_api.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"

namespace logic {

namespace {

class GbPlayObserver final : public gbsip::IPlayObserver {
 public:
  explicit GbPlayObserver(ServerManager::Impl& m) : m_(m) {}
  base::ApiCtrlStartRtpPubResp StartRtpPub(const base::ApiCtrlStartRtpPubReq& req) override {
    return m_.owner->StartRtpPub(req);
  }
  bool StopRtpPub(const std::string& app, const std::string& stream) override { return m_.owner->StopRtpPub(app, stream); }

 private:
  ServerManager::Impl& m_;
};

struct GbPart {
  explicit GbPart(ServerManager::Impl& m) : observer(m) {}
  GbPlayObserver observer;
  std::shared_ptr<gbsip::GB28181Server> server;
  std::unique_ptr<api::Gb28181Api> routes;
};

gbsip::Config GbConfigOf(const Gb28181Config& c) {
  gbsip::Config g;
  g.Enable = c.Enable;
  g.ListenAddr = c.ListenAddr;
  g.SipIP = c.SipIP;
  g.SipPort = c.SipPort;
  g.Serial = c.Serial;
  g.Realm = c.Realm;
  g.Username = c.Username;
  g.Password = c.Password;
  g.KeepaliveInterval = c.KeepaliveInterval;
  g.QuickLogin = c.QuickLogin;
  g.SipLogClose = c.SipLogClose;
  g.MediaConfig.MediaIp = c.MediaConfig.MediaIp;
  g.MediaConfig.ListenPort = c.MediaConfig.ListenPort;
  g.MediaConfig.MultiPortMaxIncrement = c.MediaConfig.MultiPortMaxIncrement;
  g.MaxConnsPerIp = c.MaxConnsPerIp;
  return g;
}

}  // namespace

void ServerManager::Impl::constructGb() {
  const auto& c = config->Gb28181Config;
  if (!c.Enable) return;
  auto part = std::make_shared<GbPart>(*this);
  part->server = gbsip::GB28181Server::NewGB28181Server(&part->observer, GbConfigOf(c), loops->Next());
  part->routes = std::make_unique<api::Gb28181Api>(part->server.get(), api::OptionsFromConfig(config->HttpApiConfig));
  gb = std::move(part);
}

void ServerManager::Impl::registerGbRoutes() {
  if (!gb) return;
  auto* part = static_cast<GbPart*>(gb.get());
  if (httpEngine) part->routes->AddRouter(*httpEngine);
  if (httpsEngine) part->routes->AddRouter(*httpsEngine);
}

void ServerManager::Impl::startGb() {
  if (!gb) return;
  auto* part = static_cast<GbPart*>(gb.get());
  if (auto r = part->server->Start(); !r) base::Log().Fatalf("{}", r.error());
}

void ServerManager::Impl::stopGb() {
  if (!gb) return;
  static_cast<GbPart*>(gb.get())->server->Dispose();
}

}  // namespace logic
