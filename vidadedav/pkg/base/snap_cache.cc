#include "vidadedav/pkg/base/snap_cache.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace base {

SnapCache::SnapCache(mock::Clock& clock) : clock_(clock) {
  th_ = std::thread([this] { Loop(); });
}

SnapCache::~SnapCache() {
  stop_.store(true);
  if (th_.joinable()) th_.join();
}

int64_t SnapCache::NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

void SnapCache::Set(const std::string& streamName, SharedBytes b) { d_.Store(streamName, snap{std::move(b), NowSec()}); }

std::tuple<SharedBytes, int64_t, bool> SnapCache::GetAt(const std::string& streamName, int64_t t) {
  auto [s, ok] = d_.Load(streamName);
  if (!ok || s.updatedAt < t) return {SharedBytes{}, 0, false};
  return {s.b, s.updatedAt, true};
}

void SnapCache::Sweep() {
  const int64_t now = NowSec();
  std::vector<std::string> old;
  d_.Range([&](const std::string& k, const snap& s) {
    if (now - s.updatedAt > kSnapMaxAgeSec) old.push_back(k);
    return true;
  });
  for (const auto& k : old) d_.Delete(k);
}

void SnapCache::Loop() {
  using namespace std::chrono_literals;
  while (!stop_.load()) {
    auto timer = clock_.NewTimer(2s);
    // Wake now and then to see the stop flag; the sweep follows the (replaceable) clock.
    while (!stop_.load() && !timer->C().RecvFor(100ms)) {
    }
    if (stop_.load()) {
      timer->Stop();
      return;
    }
    Sweep();
  }
}

std::unique_ptr<SnapCache> NewSnapCache(mock::Clock& clock) { return std::make_unique<SnapCache>(clock); }

SnapCache& DefaultSnapCache() {
  static SnapCache* c = NewSnapCache().release();  // lives with the process
  return *c;
}

namespace {
std::mutex gEngineMu;
std::shared_ptr<IStorageEngine> gEngine;
}  // namespace

void SetStorageEngine(std::shared_ptr<IStorageEngine> e) {
  std::lock_guard lk(gEngineMu);
  if (gEngine) gEngine->Close();
  gEngine = std::move(e);
}

std::shared_ptr<IStorageEngine> DefaultStorageEngine() {
  std::lock_guard lk(gEngineMu);
  return gEngine;
}

}  // namespace base
