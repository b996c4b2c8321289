/*
 * Empties three bounded queues on a timer, counting and logging each item as it is thrown away.
 * Start sets up the ticker, each tick runs drainOnce, and Close runs it one last time. The
 * counters are atomic so that Dropped can read them meanwhile.
 */
#include "pkg/onvifcms/drain.h"

#include "lib/pkg/conc/blocking_ticker.h"
#include "lib/pkg/logger/slog.h"

namespace onvifcms {

DrainQueues::DrainQueues()
    : status_(std::make_shared<StatusCh>(kStatusCap)),
      logs_(std::make_shared<LogsCh>(kLogsCap)),
      channels_(std::make_shared<ChannelCh>(kChannelCap)) {}

std::shared_ptr<DrainQueues> DrainQueues::Start() {
  std::shared_ptr<DrainQueues> q(new DrainQueues());
  // A strong pointer in the tick would keep the object alive through its own ticker, and the
  // destructor would not run.
  std::weak_ptr<DrainQueues> weak = q;
  q->ticker_ = conc::BlockingTicker::Start(kDrainEvery, [weak] {
    if (auto self = weak.lock()) self->drainOnce();
  });
  return q;
}

DrainQueues::~DrainQueues() { ticker_->Stop(); }

void DrainQueues::drainOnce() {
  while (auto s = status_->TryRecv()) {
    ++nStatus_;
    slog::Warn("ONVIF status dropped: no device core reads it", slog::String("device_id", s->DeviceID),
               slog::Bool("online", s->IsOnline), slog::String("reason", s->Reason));
  }
  while (auto log = logs_->TryRecv()) {
    ++nLogs_;
    slog::Warn("ONVIF device log dropped: no device core reads it", slog::String("device_id", (*log)->DeviceID),
               slog::String("bid", (*log)->BID), slog::String("remark", (*log)->Remark));
  }
  while (auto list = channels_->TryRecv()) {
    ++nLists_;
    // A list of 3 channels adds 1 to nLists_ and 3 to nChannels_; an empty list adds 1 and 0.
    nChannels_ += list->size();
    slog::Warn("ONVIF channels dropped: no device core reads them",
               slog::String("device_id", list->empty() ? std::string() : list->front()->DeviceID),
               slog::Int("channels", static_cast<int64_t>(list->size())));
  }
}

void DrainQueues::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    ticker_->Stop();
  }
  // The queues close before the last drain, so that nothing new is queued behind it.
  status_->Close();
  logs_->Close();
  channels_->Close();
  drainOnce();
}

DrainQueues::Counts DrainQueues::Dropped() const {
  return {nStatus_.load(), nLogs_.load(), nLists_.load(), nChannels_.load()};
}

}  // namespace onvifcms
