// Pieces shared by the control-surface benchmarks: an observer that ignores the group's
// reports and a player that counts what the fan-out hands it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/null_group_observer.h"

namespace controlbench {

using NullObserver = logic::NullGroupObserver;

// A message-fed player; onVideo (if set) runs for each video message.
class CountSub final : public logic::ISrtSubSession {
 public:
  explicit CountSub(std::string key) : key_(std::move(key)) {}
  void Feed(const base::RtmpMsg& m) override {
    ++n;
    if (m.Header.MsgTypeId == base::kRtmpTypeIdVideo && onVideo) onVideo();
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
  std::atomic<uint64_t> n{0};
  std::function<void()> onVideo;

 private:
  std::string key_;
};

}  // namespace controlbench
