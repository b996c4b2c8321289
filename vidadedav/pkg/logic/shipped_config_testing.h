// Tests start from the shipped vaz.toml, so they meet the defaults users get.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "vidadedav/pkg/logic/config.h"

namespace logic::testing {

// The repository's configs/vaz.toml decoded without environment overrides, logging at warn.
inline std::shared_ptr<Config> ShippedVazConfig() {
  auto cfg = std::make_shared<Config>();
  std::ifstream in(std::string(OMBRINO_SOURCE_DIR) + "/configs/vaz.toml");
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = DecodeVazToml(*cfg, ss.str(), [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  cfg->LogConfig = DefaultLogOption();
  cfg->LogConfig.Level = vorniklog::LevelWarn;
  return cfg;
}

// The shipped configuration with RTMP, HTTP-FLV and the control API on loopback ports that the
// system picks, everything else that listens or posts switched off.
inline std::shared_ptr<Config> LoopbackApiFlvConfig() {
  auto cfg = ShippedVazConfig();
  cfg->RtmpConfig.Enable = true;
  cfg->RtmpConfig.Addr = "127.0.0.1:0";
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = "127.0.0.1:0";
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpsListenAddr = "";
  cfg->HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr = "";
  cfg->HttpflvConfig.CommonHttpServerConfig.Enable = true;
  cfg->HttpflvConfig.CommonHttpServerConfig.EnableHttps = false;
  cfg->HlsConfig.CommonHttpServerConfig.Enable = false;
  cfg->HttptsConfig.CommonHttpServerConfig.Enable = false;
  cfg->HttpFmp4Config.CommonHttpServerConfig.Enable = false;
  cfg->HttpApiConfig.CommonHttpServerConfig.Enable = true;
  cfg->HttpApiConfig.CommonHttpServerConfig.EnableHttps = false;
  cfg->RtspConfig.Enable = false;
  cfg->HttpNotifyConfig.Enable = false;
  cfg->RecordConfig = {};
  return cfg;
}

}  // namespace logic::testing
