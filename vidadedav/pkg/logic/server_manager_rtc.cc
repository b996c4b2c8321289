// The WebRTC gateway of the manager: made when the rtc section is on, its routes on the
// engines that the section enables, its sessions routed to the groups like every other
// publisher and player (names checked, stream authentication).
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"
#include "vidadedav/pkg/rtc/gateway.h"

namespace logic {

namespace {

class RtcRouting final : public rtc::IRtcServerHandlerObserver {
 public:
  explicit RtcRouting(ServerManager::Impl& m) : m_(m) {}

  std::optional<sdp::LogicContext> GetSdpCtx(const std::string& app, const std::string& stream) override {
    auto g = m_.getGroup(app, stream);
    if (!g) return std::nullopt;
    return g->GetSdpCtx();
  }
  void OnDelRtcPubSession(const std::shared_ptr<rtc::PubSession>& s) override {
    std::shared_ptr<IRtcPubSession> sp = s;
    m_.delPub(*s, s->AppName(), s->StreamName(), [&sp](Group& g) { (void)g.DelWebrtcPubSession(sp); });
  }
  vornikerrors::Error OnNewRtcPubSession(const std::shared_ptr<rtc::PubSession>& s) override {
    std::shared_ptr<IRtcPubSession> sp = s;
    return m_.newPub(*s, s->AppName(), s->StreamName(), true, [&sp](Group& g) { return g.AddWebrtcPubSession(sp); });
  }
  vornikerrors::Error OnNewRtcSubSession(const std::shared_ptr<rtc::SubSession>& s) override {
    std::shared_ptr<IRtcSubSession> sp = s;
    return m_.newSub(*s, s->AppName(), s->StreamName(), true, true, [&sp](Group& g) { g.AddRtcSubSession(sp); });
  }
  void OnDelRtcSubSession(const std::shared_ptr<rtc::SubSession>& s) override {
    std::shared_ptr<IRtcSubSession> sp = s;
    m_.delSub(*s, s->AppName(), s->StreamName(), [&sp](Group& g) { g.DelRtcSubSession(sp); });
  }

 private:
  ServerManager::Impl& m_;
};

struct RtcPart {
  explicit RtcPart(ServerManager::Impl& m) : routing(m) {}
  RtcRouting routing;
  std::unique_ptr<rtc::Gateway> gateway;
};

}  // namespace

void ServerManager::Impl::constructRtc() {
  const auto& c = config->RtcConfig;
  if (!c.CommonHttpServerConfig.Enable) return;
  auto part = std::make_shared<RtcPart>(*this);
  rtc::GatewayOption o;
  o.natToIps = c.ICEConfig.ICEHostNATToIPs;
  o.udpPort = static_cast<int>(c.ICEConfig.ICEUDPMuxPort);
  // Port 0 means no TCP listener here (unlike the UDP socket, which then takes a free port).
  if (c.ICEConfig.ICETCPMuxPort != 0) o.tcpPort = static_cast<int>(c.ICEConfig.ICETCPMuxPort);
  o.nextLoop = [this] { return loops->Next(); };
  part->gateway = rtc::Gateway::New(std::move(o), &part->routing);
  if (part->gateway) rtc = std::move(part);
}

void ServerManager::Impl::registerRtcRoutes() {
  if (!rtc) return;
  auto* part = static_cast<RtcPart*>(rtc.get());
  const auto& c = config->RtcConfig.CommonHttpServerConfig;
  if (c.Enable && httpEngine) part->gateway->AddRouter(*httpEngine);
  if (c.EnableHttps && httpsEngine) part->gateway->AddRouter(*httpsEngine);
}

void ServerManager::Impl::stopRtc() {}

}  // namespace logic
