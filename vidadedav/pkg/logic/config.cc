// The record's two completion stages (start-up and manager construction) and the logger
// initialisation from its log section.
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/config_detail.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/conf/path.h"
#include "lib/pkg/system/system.h"

namespace logic {

vorniklog::Option DefaultLogOption() {
  vorniklog::Option o;
  o.Level = vorniklog::LevelDebug;
  o.Filename.clear();
  o.IsToStdout = true;
  o.IsRotateDaily = true;
  o.IsRotateHourly = false;
  o.ShortFileFlag = true;
  o.TimestampFlag = true;
  o.TimestampWithMsFlag = true;
  o.LevelFlag = true;
  o.BuffSize = 0;
  o.AssertBehavior = vorniklog::AssertError;
  return o;
}

vorniklog::Option ZeroLogOption() {
  vorniklog::Option o;
  o.Level = vorniklog::LevelTrace;
  o.Filename.clear();
  o.IsToStdout = false;
  o.IsRotateDaily = false;
  o.IsRotateHourly = false;
  o.ShortFileFlag = false;
  o.TimestampFlag = false;
  o.TimestampWithMsFlag = false;
  o.LevelFlag = false;
  o.BuffSize = 0;
  o.AssertBehavior = static_cast<vorniklog::AssertBehavior>(0);
  return o;
}

namespace {

std::string WorkingFolder() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

void Inherit(CommonHttpAddrConfig& dst, const CommonHttpAddrConfig& def) {
  auto one = [](std::string& d, const std::string& s) {
    if (d.empty() && !s.empty()) d = s;
  };
  one(dst.HttpListenAddr, def.HttpListenAddr);
  one(dst.HttpsListenAddr, def.HttpsListenAddr);
  one(dst.HttpsCertFile, def.HttpsCertFile);
  one(dst.HttpsKeyFile, def.HttpsKeyFile);
}

}  // namespace

vorniklog::Logger& ConfigLog() {
  static vorniklog::Logger log = vorniklog::WithPrefix("logic");
  return log;
}

void InheritDefaultHttpAddrs(Config& cfg) {
  const auto& def = cfg.DefaultHttpConfig.CommonHttpAddrConfig;
  Inherit(cfg.HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig, def);
  Inherit(cfg.HttptsConfig.CommonHttpServerConfig.CommonHttpAddrConfig, def);
  Inherit(cfg.HlsConfig.CommonHttpServerConfig.CommonHttpAddrConfig, def);
}

void ApplyIntervalDefaults(Config& cfg) {
  if (cfg.CheckSessionDisposeInterval == 0) cfg.CheckSessionDisposeInterval = 10;
  if (cfg.UpdateSessionStateInterval == 0) cfg.UpdateSessionStateInterval = 5;
  if (cfg.ManagerChanSize < 1000) cfg.ManagerChanSize = 2048;
}

std::vector<std::string> CheckSwitchedOnOutputs(Config& cfg) {
  std::vector<std::string> missing;
  auto on = [](const CommonHttpServerConfig& c) { return c.Enable || c.EnableHttps; };
  // The router takes absolute patterns only: anything else is never served.
  auto routed = [](const CommonHttpServerConfig& c) { return c.UrlPattern.starts_with('/'); };
  auto need = [&](const CommonHttpServerConfig& c, const char* key) {
    if (on(c) && !routed(c)) missing.emplace_back(key);
  };
  need(cfg.HttpflvConfig.CommonHttpServerConfig, "HttpflvConfig.UrlPattern");
  need(cfg.HttptsConfig.CommonHttpServerConfig, "HttptsConfig.UrlPattern");
  need(cfg.HttpFmp4Config.CommonHttpServerConfig, "HttpFmp4Config.UrlPattern");
  const auto& hls = cfg.HlsConfig.CommonHttpServerConfig;
  need(hls, "HlsConfig.UrlPattern");
  // fMP4 playlists are also served under the HLS route, on the listeners HLS is on.
  const auto& f = cfg.HlsConfig.Fmp4;
  bool fmp4_served = routed(f) || (routed(hls) && (!f.Enable || hls.Enable) && (!f.EnableHttps || hls.EnableHttps));
  if (on(f) && !fmp4_served) missing.emplace_back("HlsConfig.Fmp4.UrlPattern");

  auto& dash = cfg.DashConfig;
  bool dash_off = false;
  if (on(dash.CommonHttpServerConfig)) {
    std::size_t before = missing.size();
    if (!routed(dash.CommonHttpServerConfig)) missing.emplace_back("DashConfig.CommonHttpServerConfig.UrlPattern");
    // Without a root each stream's folder would land in the working folder, and its removal
    // after the stream would take whatever folder bears the stream's name there.
    if (dash.Config.OutPath.empty()) missing.emplace_back("DashConfig.Config.OutPath");
    dash_off = missing.size() > before;
    if (dash_off) {
      dash.CommonHttpServerConfig.Enable = false;
      dash.CommonHttpServerConfig.EnableHttps = false;
    }
  }
  if (!missing.empty())
    ConfigLog().Errorf("config switched-on outputs lack settings, so they are not served{}. missing={} (the shipped "
                       "vaz.toml has working values for them)",
                       dash_off ? " and DASH stays off" : "", fmt::join(missing, ", "));
  return missing;
}

void CompleteInProcess(Config& cfg, const InProcessStage& st) {
  cfg.AdjustPts = false;
  cfg.InSessionConfig.AddDummyAudioEnable = false;

  std::string work = st.work_dir.empty() ? WorkingFolder() : st.work_dir;
  Bootstrap b;
  (void)SetupConfig(b, st.release_path.empty() ? conf::JoinPath(work, "configs/release.vaz.toml") : st.release_path);
  ApplyStorageDefaults(b.Storage);
  cfg.Bootstrap = std::move(b);

  if (cfg.LanIP.empty()) {
    cfg.LanIP = st.local_ip ? st.local_ip() : sys::LocalIP();
    vorniklog::Infof("配置文件未填充本地 IP，已自动识别 lanIP={}", cfg.LanIP);
  }
  if (cfg.WanIP.empty()) {
    auto wan = st.external_ip ? st.external_ip() : sys::ExternalIP();
    cfg.WanIP = wan ? *wan : cfg.LanIP;
    vorniklog::Infof("配置文件未填充公网 IP，已自动填充 wanIP={}", cfg.WanIP);
  }

  // The working folder always prefixes the value, also one that begins with "/".
  cfg.LogConfig.Filename = conf::JoinPath(work, cfg.LogConfig.Filename);
  if (st.print) st.print(">>>>>>> log file path " + cfg.LogConfig.Filename);
  std::string hls = conf::JoinPath(work, cfg.HlsConfig.MuxerConfig.OutPath);
  if (hls == conf::CleanPath(work)) {
    // The HLS folder is swept of old files; it must never be the working folder itself.
    hls = conf::JoinPath(work, "hls");
    ConfigLog().Warnf("hls out path is empty or the working folder. use {}", hls);
  }
  cfg.HlsConfig.MuxerConfig.OutPath = hls;
  if (st.print) st.print(">>>>>>> hls file path " + hls);

  if (st.print)
    st.print(fmt::format("{} {}", cfg.HttpNotifyConfig.Enable ? "true" : "false", cfg.HttpNotifyConfig.OnReportStat));
  if (cfg.HttpNotifyConfig.OnReportStat.empty()) cfg.HttpNotifyConfig.OnReportStat = std::string(kDefaultReportStatUrl);
}

void CompleteAtManager(Config& cfg) {
  InheritDefaultHttpAddrs(cfg);
  ApplyIntervalDefaults(cfg);
  CheckSwitchedOnOutputs(cfg);
  cfg.HttpNotifyConfig.Enable = true;
}

vornikerrors::Error InitLogFromConfig(const Config& cfg) {
  const vorniklog::Option& src = cfg.LogConfig;
  return vorniklog::DefaultLogger().Init({[&src](vorniklog::Option& o) { o = src; }});
}

[[noreturn]] void ExitLogInitFailed(const vornikerrors::Error& err) {
  std::fprintf(stderr, "initial log failed. err=%s\n", err.Text().c_str());
  std::fflush(stderr);
  std::exit(1);
}

void loadConfAndInitLog(Config& cfg) {
  if (auto err = InitLogFromConfig(cfg)) ExitLogInitFailed(err);
  CompleteAtManager(cfg);
}

}  // namespace logic
