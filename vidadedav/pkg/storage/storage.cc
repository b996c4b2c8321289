/*
 * Fills unset or out-of-range settings with start values, masks credentials for display, and owns
 * the lock that guards shared settings.
 */
#include "vidadedav/pkg/storage/storage.h"

#include <thread>

namespace storage {

void Storage::ApplyStartDefaults() {
  if (Path.empty()) Path = kDefaultPath;
  if (Days == 0) Days = 31;
  if (DiskUsageRatio <= 0) DiskUsageRatio = 85.95f;
  // Both ends are allowed: 300 stays, 301 becomes 20.
  if (FragmentDurationS < 1 || FragmentDurationS > 300) FragmentDurationS = 20;
  if (Format.empty()) Format = "mp4";
  if (Timeout <= 0) Timeout = 30000;
  // hardware_concurrency may return 0 when unknown.
  if (Concurrency <= 0) Concurrency = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  if (QueueLength <= 0) QueueLength = 512;
}

Storage Storage::Masked() const {
  Storage s = *this;
  if (!s.Key.empty()) s.Key = "******";
  if (!s.Secret.empty()) s.Secret = "******";
  return s;
}

std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace storage
