#include "pkg/gbcms/drain.h"

#include "lib/pkg/conc/blocking_ticker.h"
#include "lib/pkg/logger/slog.h"

namespace gbcms {

std::shared_ptr<DrainQueues> DrainQueues::Start() {
  std::shared_ptr<DrainQueues> q(new DrainQueues());
  std::weak_ptr<DrainQueues> weak = q;
  q->ticker_ = conc::BlockingTicker::Start(kDrainEvery, [weak] {
    if (auto self = weak.lock()) self->drainOnce();
  });
  return q;
}

DrainQueues::~DrainQueues() { ticker_->Stop(); }

void DrainQueues::drainOnce() {
  while (auto s = status->TryRecv())
    slog::Warn("GB28181 status dropped: no device core reads it", slog::String("device_id", s->DeviceID),
               slog::Bool("online", s->IsOnline), slog::String("reason", s->Reason),
               slog::Uint("dropped", ++nStatus_));
  while (auto d = devices->TryRecv())
    slog::Warn("GB28181 device details dropped: no device core reads them", slog::String("device_id", d->DeviceID),
               slog::Uint("dropped", ++nDevices_));
  while (auto list = channels->TryRecv())
    slog::Warn("GB28181 channels dropped: no device core reads them",
               slog::String("device_id", list->empty() ? std::string() : list->front()->DeviceID),
               slog::Int("channels", static_cast<int64_t>(list->size())), slog::Uint("dropped", ++nLists_));
  while (auto l = logs->TryRecv())
    slog::Warn("GB28181 device log dropped: no device core reads it", slog::String("device_id", (*l)->DeviceID),
               slog::String("bid", (*l)->BID), slog::String("remark", (*l)->Remark),
               slog::Uint("dropped", ++nLogs_));
  while (auto a = alarms->TryRecv())
    slog::Warn("GB28181 alarm dropped: no alarm core reads it", slog::String("device_id", (*a)->DeviceID),
               slog::String("type", (*a)->Type), slog::Uint("dropped", ++nAlarms_));
  // message texts are not logged again: only how many went unread
  uint64_t traces = 0;
  while (sipLogs->TryRecv()) ++traces;
  if (traces)
    slog::Debug("GB28181 SIP trace dropped: no event feed reads it", slog::Uint("texts", traces),
                slog::Uint("dropped", nSipLogs_ += traces));
}

void DrainQueues::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    ticker_->Stop();
  }
  status->Close();
  devices->Close();
  channels->Close();
  logs->Close();
  alarms->Close();
  sipLogs->Close();
  drainOnce();
}

DrainQueues::Counts DrainQueues::Dropped() const {
  return {nStatus_.load(), nDevices_.load(), nLists_.load(), nLogs_.load(), nAlarms_.load(), nSipLogs_.load()};
}

}  // namespace gbcms
