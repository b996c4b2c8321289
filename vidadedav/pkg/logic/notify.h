// Event notifications of the stream server: the handler interface that receives every
// session and stream event, and the manager's dispatch that hands each event, copied, to
// one worker so the handler sees them in the order they were raised.
//
//   auto h = logic::NewHttpNotify(cfg.HttpNotifyConfig, cfg.ServerId, cfg.LanIP + addr);
//   logic::NotifyDispatch nh(h);
//   nh.OnPubStart(info);      // returns at once; h->OnPubStart runs on the worker
//   ...
//   h->Dispose();             // at the manager's disposal
#pragma once

#include <memory>

#include "vidadedav/pkg/base/event.h"

namespace taskpool {
class Pool;
}

namespace logic {

// Receiver of every event. Each operation takes its record by value and returns at once.
class INotifyHandler {
 public:
  virtual ~INotifyHandler() = default;
  virtual void Dispose() = 0;
  virtual void OnHlsMakeFmp4(base::HlsMakeFmp4Info info) = 0;
  virtual void OnHlsMakeTs(base::HlsMakeTsInfo info) = 0;
  virtual void OnPubStart(base::PubStartInfo info) = 0;
  virtual void OnPubStop(base::PubStopInfo info) = 0;
  virtual void OnRelayPullStart(base::PullStartInfo info) = 0;
  virtual void OnRelayPullStop(base::PullStopInfo info) = 0;
  virtual void OnReportFrameInfo(base::FramesInfo info) = 0;
  virtual void OnReportStat(base::StatInfo info) = 0;
  virtual void OnRtmpConnect(base::RtmpConnectInfo info) = 0;
  virtual void OnServerStart(base::MorvoInfo info) = 0;
  virtual void OnSubStart(base::SubStartInfo info) = 0;
  virtual void OnSubStop(base::SubStopInfo info) = 0;
  virtual void OnUpdate(base::UpdateInfo info) = 0;
};

// The manager's dispatch layer (its nh operations): a pool of exactly one worker. Raising
// copies the record into a task and never blocks; tasks run one at a time in the order
// raised. The handler is shared with the caller, who disposes it.
class NotifyDispatch {
 public:
  explicit NotifyDispatch(std::shared_ptr<INotifyHandler> handler);
  // Stops the worker; tasks not yet run are dropped.
  ~NotifyDispatch();
  NotifyDispatch(const NotifyDispatch&) = delete;
  NotifyDispatch& operator=(const NotifyDispatch&) = delete;

  INotifyHandler& Handler() const { return *handler_; }

  void OnServerStart(base::MorvoInfo info);
  void OnUpdate(base::UpdateInfo info);
  void OnPubStart(base::PubStartInfo info);
  void OnPubStop(base::PubStopInfo info);
  void OnSubStart(base::SubStartInfo info);
  void OnSubStop(base::SubStopInfo info);
  void OnRelayPullStart(base::PullStartInfo info);
  void OnRelayPullStop(base::PullStopInfo info);
  void OnRtmpConnect(base::RtmpConnectInfo info);
  void OnHlsMakeTs(base::HlsMakeTsInfo info);
  void OnHlsMakeFmp4(base::HlsMakeFmp4Info info);
  void ReportStat(base::StatInfo info);
  void ReportFrameInfo(base::FramesInfo info);

 private:
  template <class Info>
  void Raise(void (INotifyHandler::*op)(Info), Info info);

  std::shared_ptr<INotifyHandler> handler_;
  std::shared_ptr<taskpool::Pool> pool_;
};

}  // namespace logic
