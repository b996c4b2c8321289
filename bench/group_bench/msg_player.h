// A message-fed player for the group benchmarks: it takes whatever the fan-out hands it and,
// when asked, reports each video message.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "vidadedav/pkg/logic/group.h"

namespace groupbench {

class MsgPlayer final : public logic::ISrtSubSession {
 public:
  explicit MsgPlayer(std::string key) : key_(std::move(key)) {}
  void Feed(const base::RtmpMsg& m) override {
    if (onVideo && m.Header.MsgTypeId == base::kRtmpTypeIdVideo) onVideo();
  }
  vornikerrors::Error Dispose() override { return {}; }
  void SetLogAppAndStream(const std::string&, const std::string&) override {}
  std::string AppName() override { return ""; }
  base::StatSession GetStat() override { return {}; }
  std::pair<bool, bool> IsAlive() override { return {true, true}; }
  std::string RawQuery() override { return ""; }
  std::string StreamName() override { return ""; }
  std::string UniqueKey() override { return key_; }
  void UpdateStat(uint32_t) override {}
  std::string Url() override { return ""; }
  // Set before the player joins a group.
  std::function<void()> onVideo;

 private:
  std::string key_;
};

}  // namespace groupbench
