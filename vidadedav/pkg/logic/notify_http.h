// HttpNotify posts every event as a JSON body to the address configured for its kind. A
// bounded dispatch queue feeds 50 delivery workers, chosen by the hash of the stream name,
// so one stream's events go out one after another in the order raised. Raising never
// waits: when the dispatch queue is full the event is dropped, counted and logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vidadedav/pkg/logic/notify.h"

namespace logic {

struct HttpNotifyConfig;  // the http_notify section (config.h)

inline constexpr int kNotifyWorkerNum = 50;
inline constexpr std::size_t kNotifyWorkerQueueSize = 1024;
inline constexpr std::size_t kNotifyTaskQueueSize = 4 * kNotifyWorkerQueueSize;

class HttpNotify : public INotifyHandler {
 public:
  // cfg is read on every event and must outlive the handler; addr is LanIP followed by the
  // default HTTP listen address.
  HttpNotify(const HttpNotifyConfig& cfg, std::string serverId, std::string addr);
  // Disposes and waits for the workers.
  ~HttpNotify() override;

  // Acts once and never waits: stops the dispatcher and the workers; a post under way is
  // cancelled; queued events are dropped.
  void Dispose() override;

  void OnHlsMakeFmp4(base::HlsMakeFmp4Info info) override { NotifyOnHlsMakeFmp4(std::move(info)); }
  void OnHlsMakeTs(base::HlsMakeTsInfo info) override { NotifyOnHlsMakeTs(std::move(info)); }
  void OnPubStart(base::PubStartInfo info) override { NotifyPubStart(std::move(info)); }
  void OnPubStop(base::PubStopInfo info) override { NotifyPubStop(std::move(info)); }
  void OnRelayPullStart(base::PullStartInfo info) override { NotifyPullStart(std::move(info)); }
  void OnRelayPullStop(base::PullStopInfo info) override { NotifyPullStop(std::move(info)); }
  void OnReportFrameInfo(base::FramesInfo info) override { NotifyOnReportFrameInfo(std::move(info)); }
  void OnReportStat(base::StatInfo info) override { NotifyOnReportStat(std::move(info)); }
  void OnRtmpConnect(base::RtmpConnectInfo info) override { NotifyRtmpConnect(std::move(info)); }
  void OnServerStart(base::MorvoInfo info) override { NotifyServerStart(std::move(info)); }
  void OnSubStart(base::SubStartInfo info) override { NotifySubStart(std::move(info)); }
  void OnSubStop(base::SubStopInfo info) override { NotifySubStop(std::move(info)); }
  void OnUpdate(base::UpdateInfo info) override { NotifyUpdate(std::move(info)); }

  void NotifyServerStart(base::MorvoInfo info);
  void NotifyUpdate(base::UpdateInfo info);
  void NotifyPubStart(base::PubStartInfo info);
  void NotifyPubStop(base::PubStopInfo info);
  void NotifySubStart(base::SubStartInfo info);
  void NotifySubStop(base::SubStopInfo info);
  void NotifyPullStart(base::PullStartInfo info);
  void NotifyPullStop(base::PullStopInfo info);
  void NotifyRtmpConnect(base::RtmpConnectInfo info);
  void NotifyOnHlsMakeTs(base::HlsMakeTsInfo info);
  void NotifyOnHlsMakeFmp4(base::HlsMakeFmp4Info info);
  void NotifyOnReportStat(base::StatInfo info);
  void NotifyOnReportFrameInfo(base::FramesInfo info);

  // Events dropped because the dispatch queue was full.
  uint64_t DroppedCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<HttpNotify> NewHttpNotify(const HttpNotifyConfig& cfg, std::string serverId, std::string addr);

// The control address the notifications name ("server_addr"): the LAN address with the HTTP
// listen port when the listen setting names no host (":8080", "0.0.0.0:8080", "[::]:8080"),
// else the listen setting itself ("127.0.0.1:8080").
std::string NotifyServerAddr(const std::string& lanIP, const std::string& listen);

}  // namespace logic
