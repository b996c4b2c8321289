// The device core and the bridges that only it feeds (pushed and pulled streams), made once
// during wiring. The pull and push bridges share one event loop; nothing here holds a thread
// per device or stream.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "internal/conf/conf.h"
#include "internal/core/lookupd/core.h"
#include "internal/core/media/core.h"
#include "internal/data/kv.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/db.h"

namespace pullcms {
class Core;
}
namespace pushcms {
class Core;
}

namespace app {

// The device store (migrated when this start migrates), the cron job "CleanDeviceLogs" and
// the core with its four queue tasks running.
std::expected<std::shared_ptr<media::Core>, std::string> NewDeviceCore(orm::DB db, bool migrate, slog::Logger log,
                                                                       lookupd::Core lookup,
                                                                       std::shared_ptr<data::KvClient> kv,
                                                                       conf::Bootstrap& bc,
                                                                       std::shared_ptr<media::PlanCounter> plans = nullptr,
                                                                       std::shared_ptr<media::CascadeCounter> cascades = nullptr);

class StreamBridges {
 public:
  // The push bridge on the core's status queue, the pull bridge on its status and log queues;
  // both report to the application at "http://<HTTP LanIP>:<HTTP port>".
  static std::shared_ptr<StreamBridges> Start(const conf::Bootstrap& bc, media::Core& core);
  ~StreamBridges();
  // Stops both bridges' loops and the event loop; idempotent.
  void Close();

  std::shared_ptr<pushcms::Core> push;
  std::shared_ptr<pullcms::Core> pull;

  struct Loop;

 private:
  std::shared_ptr<Loop> loop_;
  bool closed_ = false;
};

// The application's own address for the bridges' callbacks: "http://<HTTP LanIP>:<port>", the
// port taken from the listen setting, which may name a host too ("127.0.0.1:10000").
std::string AppBaseURL(const conf::Bootstrap& bc);

// The no-viewer limit every bridge reads on each pass: the configuration's own shared value,
// so a change through the configuration routes applies at once.
std::shared_ptr<std::atomic<int64_t>> KeepaliveLimit(const conf::Bootstrap& bc);

}  // namespace app
