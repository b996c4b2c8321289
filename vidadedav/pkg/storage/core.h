// Upload workers: each takes finished recording fragments from the upload queue and puts
// them into the object store. Failures stay here: retried or dropped with a log line.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/recording/cloud/s3.h"
#include "vidadedav/pkg/storage/storage.h"
#include "vidadedav/pkg/storage/upload_queue.h"

namespace storage {

class Core {
 public:
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Stops the workers, makes or resizes the queue (keeping waiting fragments in order),
  // builds a new client and starts s.Concurrency workers. s is kept by reference: later
  // changes to it (under SettingsMutex) reach the workers at their next fragment.
  void Reload(Storage& s);
  // Starts workers 0..n-1 on the current stop signal.
  void Start(int64_t n);
  // Stops the workers, waits for them, drops the client; queued fragments stay queued.
  void Close();
  bool HasClient() const;

 private:
  void Worker(int64_t n, std::shared_ptr<StopSignal> stop);
  void Upload(int64_t n, FragmentInfo f, FragmentQueue& q);

  void closeImpl();

  std::mutex opMu_;        // Reload and Close, one at a time
  mutable std::mutex mu_;  // the fields below, held briefly
  std::shared_ptr<StopSignal> ctx_;
  // Running workers; Close joins them (the wait group).
  std::mutex wgMu_;
  std::vector<std::thread> workers_;
  Storage* conf_ = nullptr;
  std::optional<cloud::S3Mannager> s3_;
};

Core& DefaultStorageCore();

}  // namespace storage
