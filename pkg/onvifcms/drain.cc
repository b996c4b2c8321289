#include "pkg/onvifcms/drain.h"

#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"

namespace onvifcms {

DrainQueues::DrainQueues()
    : status_(std::make_shared<StatusCh>(kStatusCap)),
      logs_(std::make_shared<LogsCh>(kLogsCap)),
      channels_(std::make_shared<ChannelCh>(kChannelCap)),
      counts_(std::make_shared<Counters>()) {}

std::shared_ptr<DrainQueues> DrainQueues::Start() {
  std::shared_ptr<DrainQueues> q(new DrainQueues());
  // The readers hold only the queue and the counters, so they end when the queue is closed.
  conc::Go([ch = q->status_, n = q->counts_] {
    while (auto s = ch->Recv()) {
      ++n->status;
      slog::Warn("ONVIF status dropped: no device core reads it", slog::String("device_id", s->DeviceID),
                 slog::Bool("online", s->IsOnline), slog::String("reason", s->Reason));
    }
  }, "onvif status drain");
  conc::Go([ch = q->logs_, n = q->counts_] {
    while (auto l = ch->Recv()) {
      ++n->logs;
      slog::Warn("ONVIF device log dropped: no device core reads it", slog::String("device_id", (*l)->DeviceID),
                 slog::String("bid", (*l)->BID), slog::String("remark", (*l)->Remark));
    }
  }, "onvif log drain");
  conc::Go([ch = q->channels_, n = q->counts_] {
    while (auto list = ch->Recv()) {
      ++n->channelLists;
      n->channels += list->size();
      slog::Warn("ONVIF channels dropped: no device core reads them",
                 slog::String("device_id", list->empty() ? std::string() : list->front()->DeviceID),
                 slog::Int("channels", static_cast<int64_t>(list->size())));
    }
  }, "onvif channel drain");
  return q;
}

DrainQueues::~DrainQueues() { Close(); }

void DrainQueues::Close() {
  status_->Close();
  logs_->Close();
  channels_->Close();
}

DrainQueues::Counts DrainQueues::Dropped() const {
  return {counts_->status.load(), counts_->logs.load(), counts_->channelLists.load(), counts_->channels.load()};
}

}  // namespace onvifcms
