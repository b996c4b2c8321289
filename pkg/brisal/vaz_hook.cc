#include "pkg/brisal/vaz_hook.h"

#include <algorithm>
#include <set>
#include <string>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/jsonx.h"
#include "pkg/brisal/brisal.h"
#include "vidadedav/cmd/server/start/start.h"
#include "vidadedav/pkg/logic/config.h"

namespace brisal {

void addWebRTCConfig(logic::Config& cfg, const conf::Bootstrap& bc) {
  auto local = std::find_if(bc.VAZ.begin(), bc.VAZ.end(), [](const auto& v) { return v && v->ServerName == "local"; });
  if (local == bc.VAZ.end() || !(*local)->EnabledWanPull) return;
  auto& ips = cfg.RtcConfig.ICEConfig.ICEHostNATToIPs;
  ips.push_back(bc.Server.HTTP.WanIP);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& ip : ips)
    if (seen.insert(ip).second) out.push_back(ip);
  ips = std::move(out);
}

void EditVazConfig(logic::Config& cfg, const conf::Bootstrap& bc) {
  if (bc.Server.HTTPS.Port > 0 && bc.Server.HTTPS.Port < 65535) {
    const std::string cert = bc.Cert(), key = bc.Key();
    auto& api = cfg.HttpApiConfig.CommonHttpServerConfig;
    api.EnableHttps = true;
    api.CommonHttpAddrConfig.HttpsCertFile = cert;
    api.CommonHttpAddrConfig.HttpsKeyFile = key;
    cfg.RtcConfig.CommonHttpServerConfig.EnableHttps = true;
    cfg.HlsConfig.CommonHttpServerConfig.EnableHttps = true;
    cfg.RtspConfig.RtspsCertFile = cert;
    cfg.RtspConfig.RtspsKeyFile = key;
    cfg.RtmpConfig.RtmpsCertFile = cert;
    cfg.RtmpConfig.RtmpsKeyFile = key;
  }
  addWebRTCConfig(cfg, bc);
  cfg.PublicPrefix = bc.Server.PublicPrefix;
  // The listen setting may name a host too ("127.0.0.1:10000"); the loopback address needs
  // only its port.
  const std::string& listen = bc.Server.HTTP.Port;
  const std::string port = listen.substr(listen.rfind(':') == std::string::npos ? 0 : listen.rfind(':') + 1);
  const std::string base = "http://127.0.0.1:" + port + bc.Server.PublicPrefix;
  cfg.HttpNotifyConfig.OnReportStat = base + "/vaz/groups";
  cfg.HttpNotifyConfig.OnSubStart = base + "/fenwo/subscription/notify";
  cfg.HttpNotifyConfig.OnCallbacdDeviceEvent = base + "/brisal/channels/logs";
  slog::Debug("流媒体信息", slog::Json("VazNotifyAPI", jsonx::Marshal(cfg.HttpNotifyConfig)));
}

std::function<void(logic::Config&)> VazEditHook(const conf::Bootstrap& bc) {
  return [&bc](logic::Config& cfg) { EditVazConfig(cfg, bc); };
}

void UseInProcessStart() {
  SetStart([](conf::Bootstrap& bc) -> std::expected<void, std::string> {
    if (auto err = start::Run(VazEditHook(bc), bc.ConfigDir); err) return std::unexpected(err.Text());
    return {};
  });
}

}  // namespace brisal
