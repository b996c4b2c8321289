// A group observer that ignores every report: the base for tests and benchmarks that drive a
// group without a manager and care about a few of its calls at most.
#pragma once

#include <memory>
#include <string>

#include "vidadedav/pkg/logic/group.h"

namespace logic {

class NullGroupObserver : public IGroupObserver {
 public:
  void AddClearGroup(std::shared_ptr<Group>) override {}
  void CleanupDashIfNeeded(const std::string&, const std::string&, const std::string&) override {}
  void CleanupHlsFmp4IfNeeded(const std::string&, const std::string&, const std::string&) override {}
  void CleanupHlsTsIfNeeded(const std::string&, const std::string&, const std::string&) override {}
  void OnAddPubStartInfo(const base::PubStartInfo&) override {}
  void OnAddPubStopInfo(const base::PubStopInfo&) override {}
  void OnHlsMakeFmp4(const base::HlsMakeFmp4Info&) override {}
  void OnHlsMakeTs(const base::HlsMakeTsInfo&) override {}
  void OnRelayPullStart(const base::PullStartInfo&) override {}
  void OnRelayPullStop(const base::PullStopInfo&) override {}
  bool ReportStatWithFrameRecord() override { return false; }
  void UpdateStatGroup(base::StatGroup) override {}
};

}  // namespace logic
