#include "cmd/server/devices.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>

#include "internal/core/media/store/devicedb/db.h"
#include "internal/data/cache.h"
#include "lib/crontab/crontab.h"
#include "pkg/pullcms/pullcms.h"
#include "pkg/pushcms/pushcms.h"

namespace app {

std::string AppBaseURL(const conf::Bootstrap& bc) {
  const std::string& listen = bc.Server.HTTP.Port;
  auto colon = listen.rfind(':');
  return "http://" + bc.Server.HTTP.LanIP + ":" + (colon == std::string::npos ? listen : listen.substr(colon + 1));
}

int64_t MaxKeepaliveMs(const conf::Bootstrap& bc) {
  return bc.Sip.MaxKeepaliveDuration ? bc.Sip.MaxKeepaliveDuration->Count() / 1000000 : 60000;
}

std::expected<std::shared_ptr<media::Core>, std::string> NewDeviceCore(orm::DB db, bool migrate, slog::Logger log,
                                                                       lookupd::Core lookup,
                                                                       std::shared_ptr<data::KvClient> kv,
                                                                       conf::Bootstrap& bc) {
  auto store = std::make_shared<devicedb::DB>(std::move(db));
  try {
    store->AutoMigrate(migrate);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  crontab::Register("CleanDeviceLogs", [store](const std::string&, std::chrono::nanoseconds expired)
                                           -> std::expected<void, std::string> {
    if (auto st = store->ClearLogs(expired); !st) return std::unexpected(st.error().message());
    return {};
  });
  media::CoreOptions o;
  o.store = store;
  o.log = std::move(log);
  o.lookupdCore = std::move(lookup);
  o.cache = std::make_shared<data::Cache>(std::move(kv));
  o.vazSecret = bc.Server.VazSecret;
  // The addresses are read on use: the configuration routes change them in place.
  o.lanIP = &bc.Server.HTTP.LanIP;
  o.wanIP = &bc.Server.HTTP.WanIP;
  o.sipPassword = [&bc] { return bc.Sip.Password; };
  return media::NewCore(std::move(o));
}

struct StreamBridges::Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  std::once_flag closed;
};

std::shared_ptr<StreamBridges> StreamBridges::Start(const conf::Bootstrap& bc, media::Core& core) {
  auto b = std::make_shared<StreamBridges>();
  b->loop_ = std::make_shared<Loop>();
  auto ex = b->loop_->io.get_executor();
  b->push = pushcms::NewCore(core.StatusCh, ex);
  pullcms::Options po;
  po.executor = ex;
  po.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(MaxKeepaliveMs(bc));
  po.statusCh = core.StatusCh;
  po.logsCh = core.LogsCh;
  po.cmsURL = AppBaseURL(bc);
  b->pull = pullcms::NewCore(std::move(po));
  b->loop_->thread = std::thread([l = b->loop_] { l->io.run(); });
  return b;
}

StreamBridges::~StreamBridges() { Close(); }

void StreamBridges::Close() {
  if (!loop_) return;
  std::call_once(loop_->closed, [this] {
    if (push) push->Close();
    if (pull) pull->Close();
    loop_->guard.reset();
    loop_->io.stop();
    if (loop_->thread.joinable()) loop_->thread.join();
  });
}

}  // namespace app
