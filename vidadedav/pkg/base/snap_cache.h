// The latest key frame of each stream (kept for a day, swept every 2 s), and the installed
// storage engine of the recording folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "vidadedav/pkg/base/map.h"
#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/utils/mock/clock.h"

namespace base {

struct snap {
  SharedBytes b;  // the caller's bytes, not copied
  int64_t updatedAt = 0;  // Unix seconds
};

inline constexpr int64_t kSnapMaxAgeSec = 86400;

class SnapCache {
 public:
  // Starts the eviction task on the given clock.
  explicit SnapCache(mock::Clock& clock);
  // Stops the eviction task (the process-wide cache is never destroyed).
  ~SnapCache();
  SnapCache(const SnapCache&) = delete;
  SnapCache& operator=(const SnapCache&) = delete;

  void Set(const std::string& streamName, SharedBytes b);
  // (bytes, stored at, found): found only for an entry stored at or after t.
  std::tuple<SharedBytes, int64_t, bool> GetAt(const std::string& streamName, int64_t t);
  // One eviction pass: drops entries older than a day.
  void Sweep();

 private:
  void Loop();
  int64_t NowSec();

  Map<std::string, snap> d_;
  mock::Clock& clock_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

std::unique_ptr<SnapCache> NewSnapCache(mock::Clock& clock = mock::StdClock());
SnapCache& DefaultSnapCache();

// The recording folder's expiring file store as the stream server sees it.
class IStorageEngine {
 public:
  virtual ~IStorageEngine() = default;
  virtual void Close() = 0;
  // Retuning after the storage settings changed; an engine that cannot retune ignores them.
  virtual void SetPrefix(const std::string& /*root*/) {}
  virtual void SetExpire(std::chrono::nanoseconds /*d*/) {}
  virtual void SetDiskUsagePercentLimit(float /*percent*/) {}
  // Asks for a disk-usage pass without waiting; merged into one already pending.
  virtual void OverWrite() {}
};

// Closes the installed engine (if any), then installs e. Readers get the old or the new whole.
void SetStorageEngine(std::shared_ptr<IStorageEngine> e);
std::shared_ptr<IStorageEngine> DefaultStorageEngine();

}  // namespace base
