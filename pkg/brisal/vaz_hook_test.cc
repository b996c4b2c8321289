// The edit hook over the application's record: the HTTPS port range that switches TLS on,
// the "local" WebRTC rule with its de-duplicated list, and the loopback report addresses.
#include "pkg/brisal/vaz_hook.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/logic/config.h"

namespace brisal {
namespace {

conf::Bootstrap App(int64_t httpsPort) {
  conf::Bootstrap bc;
  bc.ConfigDir = "/opt/app/configs";
  bc.Server.HTTP.Port = "10000";
  bc.Server.HTTP.WanIP = "B";
  bc.Server.HTTPS.Port = httpsPort;
  bc.Server.HTTPS.CertFile = "cert.pem";
  bc.Server.HTTPS.KeyFile = "/etc/k.pem";
  return bc;
}

TEST(VazHookTest, HttpsPortRangeSwitchesTlsOn) {
  for (int64_t port : {int64_t(-1), int64_t(0), int64_t(65535), int64_t(70000), int64_t(1), int64_t(443),
                       int64_t(65534)}) {
    SCOPED_TRACE(port);
    logic::Config c;
    EditVazConfig(c, App(port));
    bool on = port > 0 && port < 65535;
    const auto& api = c.HttpApiConfig.CommonHttpServerConfig;
    EXPECT_EQ(api.EnableHttps, on);
    EXPECT_EQ(c.RtcConfig.CommonHttpServerConfig.EnableHttps, on);
    EXPECT_EQ(c.HlsConfig.CommonHttpServerConfig.EnableHttps, on);
    const std::string cert = on ? "/opt/app/configs/cert.pem" : "", key = on ? "/etc/k.pem" : "";
    EXPECT_EQ(api.CommonHttpAddrConfig.HttpsCertFile, cert);
    EXPECT_EQ(api.CommonHttpAddrConfig.HttpsKeyFile, key);
    EXPECT_EQ(c.RtspConfig.RtspsCertFile, cert);
    EXPECT_EQ(c.RtspConfig.RtspsKeyFile, key);
    EXPECT_EQ(c.RtmpConfig.RtmpsCertFile, cert);
    EXPECT_EQ(c.RtmpConfig.RtmpsKeyFile, key);
    // The listener switches stay as the stream server's file set them.
    EXPECT_FALSE(c.RtmpConfig.RtmpsEnable);
    EXPECT_FALSE(c.RtspConfig.RtspsEnable);
  }
}

std::shared_ptr<conf::VAZ> Vaz(std::string name, bool wanPull) {
  auto v = std::make_shared<conf::VAZ>();
  v->ServerName = std::move(name);
  v->EnabledWanPull = wanPull;
  return v;
}

TEST(VazHookTest, WanAddressJoinsTheIceListOnlyForTheFirstLocalEntry) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<conf::VAZ>> vaz;
    L want;
  } cases[] = {
      {"no entry", {}, {"A", "B", "A"}},
      {"capital L", {Vaz("Local", true)}, {"A", "B", "A"}},
      {"trailing blank", {Vaz("local ", true)}, {"A", "B", "A"}},
      {"wan pull off", {Vaz("local", false), Vaz("local", true)}, {"A", "B", "A"}},
      {"on: de-duplicated", {Vaz("x", false), Vaz("local", true)}, {"A", "B"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::Bootstrap bc = App(0);
    bc.VAZ = c.vaz;
    logic::Config cfg;
    cfg.RtcConfig.ICEConfig.ICEHostNATToIPs = {"A", "B", "A"};
    EditVazConfig(cfg, bc);
    EXPECT_EQ(cfg.RtcConfig.ICEConfig.ICEHostNATToIPs, c.want);
  }
  conf::Bootstrap bc = App(0);
  bc.VAZ = {Vaz("local", true)};
  bc.Server.HTTP.WanIP = "C";
  logic::Config cfg;
  cfg.RtcConfig.ICEConfig.ICEHostNATToIPs = {"A"};
  addWebRTCConfig(cfg, bc);
  EXPECT_EQ(cfg.RtcConfig.ICEConfig.ICEHostNATToIPs, (L{"A", "C"}));
}

TEST(VazHookTest, NotificationsGoToTheApplicationOverLoopback) {
  struct Case {
    std::string listen, prefix, base;
  } cases[] = {
      {"10000", "", "http://127.0.0.1:10000"},
      {"10000", "/x", "http://127.0.0.1:10000/x"},
      {"127.0.0.1:10000", "", "http://127.0.0.1:10000"},  // a listen address with its host
      {":10000", "", "http://127.0.0.1:10000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.listen + c.prefix);
    conf::Bootstrap bc = App(0);
    bc.Server.HTTP.Port = c.listen;
    bc.Server.PublicPrefix = c.prefix;
    logic::Config cfg;
    cfg.HttpNotifyConfig.OnReportStat = "http://elsewhere/";
    cfg.HttpNotifyConfig.OnPubStart = "http://keep/";
    auto hook = VazEditHook(bc);
    hook(cfg);
    EXPECT_EQ(cfg.PublicPrefix, c.prefix);
    EXPECT_EQ(cfg.HttpNotifyConfig.OnReportStat, c.base + "/vaz/groups");
    EXPECT_EQ(cfg.HttpNotifyConfig.OnSubStart, c.base + "/fenwo/subscription/notify");
    EXPECT_EQ(cfg.HttpNotifyConfig.OnCallbacdDeviceEvent, c.base + "/brisal/channels/logs");
    EXPECT_EQ(cfg.HttpNotifyConfig.OnPubStart, "http://keep/");
    EXPECT_FALSE(cfg.HttpNotifyConfig.Enable);  // the file's switch stays
  }
}

}  // namespace
}  // namespace brisal
