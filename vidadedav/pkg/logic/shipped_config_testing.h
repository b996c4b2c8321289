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

}  // namespace logic::testing
