// Removal of a stream's HLS or DASH output folder once its muxer has stopped for good: after
// the playlist window has run out, unless the stream's output has started again meanwhile.
#include <any>

#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/dash/file_layer.h"
#include "vidadedav/pkg/dash/path_strategy.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/pkg/hls/path_strategy.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"
#include "vidadedav/utils/defertaskthread/defer_task_thread.h"

namespace logic {

namespace {

enum class OutputKind { kHlsTs, kHlsFmp4, kDash };

// A group that keeps no live outputs has no muxer that could have started again.
template <class G>
bool MuxerAlive(G& g, OutputKind kind) {
  if constexpr (requires { g.IsHlsTsMuxerAlive(); g.IsHlsFmp4MuxerAlive(); g.IsDashMuxerAlive(); }) {
    switch (kind) {
      case OutputKind::kHlsTs: return g.IsHlsTsMuxerAlive();
      case OutputKind::kHlsFmp4: return g.IsHlsFmp4MuxerAlive();
      case OutputKind::kDash: return g.IsDashMuxerAlive();
    }
  }
  return false;
}

struct CleanupPlan {
  OutputKind kind;
  int64_t delayMs;
  std::string root;  // the output root the folder must lie below
};

using Life = LifeToken<ServerManager::Impl>;

void RemoveOutputFolder(const std::shared_ptr<Life::State>& life, const CleanupPlan& plan, const std::string& appName,
                        const std::string& streamName, const std::string& outPath) {
  bool dash = plan.kind == OutputKind::kDash;
  const char* what = dash ? "dash" : "hls";
  // A stopped manager's groups are gone and a newer manager may write into the same folders.
  Life::With(life, [&](ServerManager::Impl& m) {
    auto g = m.getGroup(appName, streamName);
    if (g && MuxerAlive(*g, plan.kind)) {
      base::Log().Warnf("cancel cleanup {} file path since {} muxer still alive. streamName={}", what, what, streamName);
      return;
    }
    base::Log().Infof("cleanup {} file path. streamName={}, path={}", what, streamName, outPath);
    // The folder goes with everything under it: never the root itself, never beside it.
    bool inside = dash ? dash::IsPathInside(plan.root, outPath) : hls::IsPathInside(plan.root, outPath);
    vornikerrors::Error err;
    if (!inside)
      err = vornikerrors::Error::New(fmt::format("not below the output root {}", plan.root));
    else
      err = dash ? dash::RemoveAll(outPath) : hls::RemoveAll(outPath);
    if (err)
      base::Log().Warnf("cleanup {} file path error. path={}, err={}", what, outPath, err.Text());
  });
}

}  // namespace

void ServerManager::Impl::scheduleOutputCleanup(int kind, const std::string& appName, const std::string& streamName,
                                                const std::string& outPath) {
  const auto& hls = config->HlsConfig;
  const auto& mux = hls.MuxerConfig;
  const auto& dash = config->DashConfig;
  CleanupPlan plan{static_cast<OutputKind>(kind), 0, ""};
  switch (plan.kind) {
    case OutputKind::kHlsTs:
    case OutputKind::kHlsFmp4: {
      const auto& c = plan.kind == OutputKind::kHlsTs ? hls.CommonHttpServerConfig : hls.Fmp4;
      if (!(c.Enable || c.EnableHttps)) return;
      if (mux.CleanupMode != 1 && mux.CleanupMode != 2) return;
      plan.delayMs = mux.FragmentDurationMs * (mux.FragmentNum + mux.DeleteThreshold);
      plan.root = mux.OutPath;
      break;
    }
    case OutputKind::kDash: {
      const auto& c = dash.CommonHttpServerConfig;
      if (!(c.Enable || c.EnableHttps)) return;
      // The DASH window counts fragments of the HLS fragment duration.
      plan.delayMs = mux.FragmentDurationMs * (dash.Config.FragmentNum + dash.Config.DeleteThreshold);
      plan.root = dash.Config.OutPath;
      break;
    }
  }
  defertaskthread::Go(
      plan.delayMs,
      [life = cleanupLife->Share(), plan](std::vector<std::any> p) {
        RemoveOutputFolder(life, plan, std::any_cast<std::string>(p[0]), std::any_cast<std::string>(p[1]),
                           std::any_cast<std::string>(p[2]));
      },
      {appName, streamName, outPath});
}

void ServerManager::Impl::CleanupDashIfNeeded(const std::string& appName, const std::string& streamName,
                                              const std::string& outPath) {
  scheduleOutputCleanup(static_cast<int>(OutputKind::kDash), appName, streamName, outPath);
}

void ServerManager::Impl::CleanupHlsFmp4IfNeeded(const std::string& appName, const std::string& streamName,
                                                 const std::string& outPath) {
  scheduleOutputCleanup(static_cast<int>(OutputKind::kHlsFmp4), appName, streamName, outPath);
}

void ServerManager::Impl::CleanupHlsTsIfNeeded(const std::string& appName, const std::string& streamName,
                                               const std::string& outPath) {
  scheduleOutputCleanup(static_cast<int>(OutputKind::kHlsTs), appName, streamName, outPath);
}

}  // namespace logic
