/*
 * Turns each event call into a task for a one-worker pool, which later makes the matching call on
 * the handler. Every event method passes its record to Raise with a pointer to the INotifyHandler
 * method meant to receive it. The caller's thread only queues, so a slow handler delays later
 * events but not the code that raised them.
 */
#include "vidadedav/pkg/logic/notify.h"

#include <utility>

#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/utils/taskpool/taskpool.h"

namespace logic {

NotifyDispatch::NotifyDispatch(std::shared_ptr<INotifyHandler> handler) : handler_(std::move(handler)) {
  auto [pool, err] = taskpool::NewPool({[](taskpool::Option& o) {
    // With a second worker a later event could overtake an earlier one, such as a stop reaching
    // the handler before its start.
    o.InitWorkerNum = 1;
    o.MaxWorkerNum = 1;
  }});
  pool_ = std::move(pool);  // 1 and 1 are valid counts: no error
}

NotifyDispatch::~NotifyDispatch() {
  // Only the pool is stopped; handler_ is merely released.
  if (pool_) pool_->Dispose(taskpool::DisposeTypeAsap);
}

template <class Info>
void NotifyDispatch::Raise(void (INotifyHandler::*op)(Info), Info info) {
  // The task holds the handler, so a late task never outlives it.
  pool_->Go([h = handler_, op, info = std::move(info)](std::vector<std::any>) mutable {
    // The record is moved out of the task, which is why the lambda is mutable and can serve for
    // one run only. The call through op is still virtual and reaches the handler's override.
    base::RunSafe([&] { ((*h).*op)(std::move(info)); });
  });
}

void NotifyDispatch::OnServerStart(base::MorvoInfo info) { Raise(&INotifyHandler::OnServerStart, std::move(info)); }
void NotifyDispatch::OnUpdate(base::UpdateInfo info) { Raise(&INotifyHandler::OnUpdate, std::move(info)); }
void NotifyDispatch::OnPubStart(base::PubStartInfo info) { Raise(&INotifyHandler::OnPubStart, std::move(info)); }
void NotifyDispatch::OnPubStop(base::PubStopInfo info) { Raise(&INotifyHandler::OnPubStop, std::move(info)); }
void NotifyDispatch::OnSubStart(base::SubStartInfo info) { Raise(&INotifyHandler::OnSubStart, std::move(info)); }
void NotifyDispatch::OnSubStop(base::SubStopInfo info) { Raise(&INotifyHandler::OnSubStop, std::move(info)); }
void NotifyDispatch::OnRelayPullStart(base::PullStartInfo info) {
  Raise(&INotifyHandler::OnRelayPullStart, std::move(info));
}
void NotifyDispatch::OnRelayPullStop(base::PullStopInfo info) {
  Raise(&INotifyHandler::OnRelayPullStop, std::move(info));
}
void NotifyDispatch::OnRtmpConnect(base::RtmpConnectInfo info) {
  Raise(&INotifyHandler::OnRtmpConnect, std::move(info));
}
void NotifyDispatch::OnHlsMakeTs(base::HlsMakeTsInfo info) { Raise(&INotifyHandler::OnHlsMakeTs, std::move(info)); }
void NotifyDispatch::OnHlsMakeFmp4(base::HlsMakeFmp4Info info) {
  Raise(&INotifyHandler::OnHlsMakeFmp4, std::move(info));
}
void NotifyDispatch::ReportStat(base::StatInfo info) { Raise(&INotifyHandler::OnReportStat, std::move(info)); }
void NotifyDispatch::ReportFrameInfo(base::FramesInfo info) {
  Raise(&INotifyHandler::OnReportFrameInfo, std::move(info));
}

}  // namespace logic
