#include "cmd/server/devices.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>

#include "internal/core/media/store/devicedb/db.h"
#include "internal/data/cache.h"
#include "lib/crontab/crontab.h"
#include "lib/pkg/system/system.h"
#include "pkg/brisal/api.h"
#include "pkg/pullcms/pullcms.h"
#include "pkg/pushcms/pushcms.h"

namespace app {

std::string AppBaseURL(const conf::Bootstrap& bc) {
  const std::string& listen = bc.Server.HTTP.Port;
  auto colon = listen.rfind(':');
  return "http://" + bc.Server.HTTP.LanIP + ":" + (colon == std::string::npos ? listen : listen.substr(colon + 1));
}

std::shared_ptr<std::atomic<int64_t>> KeepaliveLimit(const conf::Bootstrap& bc) {
  bc.Sip.SyncKeepalive();
  return bc.Sip.KeepaliveMs;
}

std::expected<std::shared_ptr<media::Core>, std::string> NewDeviceCore(orm::DB db, bool migrate, slog::Logger log,
                                                                       lookupd::Core lookup,
                                                                       std::shared_ptr<data::KvClient> kv,
                                                                       conf::Bootstrap& bc,
                                                                       std::shared_ptr<media::PlanCounter> plans,
                                                                       std::shared_ptr<media::CascadeCounter> cascades) {
  auto store = std::make_shared<devicedb::DB>(std::move(db));
  try {
    store->AutoMigrate(migrate);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The home-page counts and the channel search index, read once; the first use retries.
  if (auto st = store->Recount(); !st) log.Warn("device counts not read", slog::Err(st.error().message()));
  crontab::Register("CleanDeviceLogs", [store](const std::string&, std::chrono::nanoseconds expired)
                                           -> std::expected<void, std::string> {
    if (auto st = store->ClearLogs(expired); !st) return std::unexpected(st.error().message());
    return {};
  });
  media::CoreOptions o;
  o.store = store;
  o.log = std::move(log);
  o.rmsCore = std::move(plans);
  o.cascadeCore = std::move(cascades);
  o.lookupdCore = std::move(lookup);
  o.cache = std::make_shared<data::Cache>(std::move(kv));
  o.vazSecret = bc.Server.VazSecret;
  // Play answers name only the outputs a stream server serves; its WebRTC may be off.
  o.servesWebRTC = [](const conf::VAZ& v) { return brisal::ServesWebRTC(v.GetLocalVAZAddr()); };
  // The addresses are read on use: the configuration routes change them in place.
  o.lanIP = &bc.Server.HTTP.LanIP;
  o.wanIP = &bc.Server.HTTP.WanIP;
  o.sipPassword = [&bc] { return bc.Sip.Password; };
  // Private addresses are answered locally; a public one is asked of the location service
  // only when one is configured, else its location is "unknown" (nothing leaves the host).
  o.ip2info = [](std::string_view addr, sys::Info& info) -> std::expected<void, std::string> {
    auto r = sys::IP2Info(addr, info);
    if (r || !sys::GetServices().ip_location_host.empty()) return r;
    info = sys::Info{};
    info.IP = std::string(addr);
    info.Addr = "unknown";
    return {};
  };
  return media::NewCore(std::move(o));
}

struct StreamBridges::Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  std::once_flag stopped;

  void Stop() {
    std::call_once(stopped, [this] {
      guard.reset();
      io.stop();
      if (!thread.joinable()) return;
      if (thread.get_id() == std::this_thread::get_id()) thread.detach();
      else thread.join();
    });
  }
  ~Loop() { Stop(); }
};

namespace {

// A bridge and the loop its timers live on: the bridge goes first, the loop after the last
// holder of the bridge (the device core keeps them until the process ends).
template <class B>
struct OnLoop {
  std::shared_ptr<StreamBridges::Loop> loop;
  std::shared_ptr<B> bridge;
  ~OnLoop() { bridge.reset(); }
};

template <class B>
std::shared_ptr<B> KeepLoop(std::shared_ptr<StreamBridges::Loop> loop, std::shared_ptr<B> bridge) {
  auto h = std::make_shared<OnLoop<B>>(OnLoop<B>{std::move(loop), std::move(bridge)});
  B* raw = h->bridge.get();
  return std::shared_ptr<B>(std::move(h), raw);
}

}  // namespace

std::shared_ptr<StreamBridges> StreamBridges::Start(const conf::Bootstrap& bc, media::Core& core) {
  auto b = std::make_shared<StreamBridges>();
  b->loop_ = std::make_shared<Loop>();
  auto ex = b->loop_->io.get_executor();
  b->push = KeepLoop(b->loop_, pushcms::NewCore(core.StatusCh, ex));
  pullcms::Options po;
  po.executor = ex;
  po.maxKeepaliveMs = KeepaliveLimit(bc);
  po.statusCh = core.StatusCh;
  po.logsCh = core.LogsCh;
  po.cmsURL = AppBaseURL(bc);
  b->pull = KeepLoop(b->loop_, pullcms::NewCore(std::move(po)));
  b->loop_->thread = std::thread([l = b->loop_.get()] { l->io.run(); });
  return b;
}

StreamBridges::~StreamBridges() { Close(); }

void StreamBridges::Close() {
  if (!loop_ || closed_) return;
  closed_ = true;
  if (push) push->Close();
  if (pull) pull->Close();
  loop_->Stop();
}

}  // namespace app
