// The debug pages on the manager's engines: frame views and the player page beside the
// control API, runtime charts and profiling when the pprof section enables them.
#include "vidadedav/pkg/httpapi/dataview/dataview.h"
#include "vidadedav/pkg/httpapi/player/player.h"
#include "vidadedav/pkg/httpapi/statsview/statsview.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"

namespace logic {

namespace {

// The frame views read the manager's statistics cache, which is safe for concurrent use.
class StatCacheObserver final : public dataview::IPacketDataObserver {
 public:
  explicit StatCacheObserver(ServerManager::Impl* impl) : impl_(impl) {}
  std::optional<base::StatGroup> StatGroup(const std::string& streamName) override {
    auto [s, ok] = impl_->sgsMap.Load(streamName);
    if (!ok) return std::nullopt;
    return *s;
  }

 private:
  ServerManager::Impl* impl_;  // owns the engines, so it outlives every route
};

}  // namespace

void RegisterDebugRoutes(ServerManager::Impl& impl) {
  const auto& api = impl.config->HttpApiConfig.CommonHttpServerConfig;
  const auto& pprof = impl.config->PprofConfig;
  auto observer = std::make_shared<StatCacheObserver>(&impl);
  auto addViews = [&](http::Router& engine) {
    dataview::PacketDataView(observer).AddRouter(engine);
    player::NewReviewPlayer(engine);
  };
  if (api.Enable && impl.httpEngine) addViews(*impl.httpEngine);
  if (api.EnableHttps && impl.httpsEngine) addViews(*impl.httpsEngine);
  // The routes keep their view manager; it ends with the engine.
  if (pprof.CommonHttpServerConfig.Enable && impl.httpEngine) statsview::New(*impl.httpEngine, pprof.AllowAddrs);
  if (pprof.CommonHttpServerConfig.EnableHttps && impl.httpsEngine) statsview::New(*impl.httpsEngine, pprof.AllowAddrs);
}

}  // namespace logic
