/*
 * Turns the manager's callbacks into records on the core's three queues, and builds the Client
 * that joins a manager to them. The notifier is made first because the manager takes it at
 * creation.
 */
#include "pkg/onvifcms/onvifcms.h"

namespace onvifcms {

void OnvifNotify::OnStatusNotify(onvifsdk::DeviceStatus s) {
  statusCh_->Send(DeviceStatus{s.DeviceID, s.ChannelID, s.IsOnline, s.Reason, s.UpdatedAt, s.Addr});
}

void OnvifNotify::OnStreamNotify(onvifsdk::StreamNotify n) {
  // Only a T of zero becomes a log entry; other values are dropped.
  if (n.T != 0) return;
  auto now = orm::Now();
  auto log = std::make_shared<DeviceLog>(DeviceLog{now, now, n.DeviceID, n.ChannelID, std::string(kLiveOff), n.Reason});
  streamCh_->Send(std::move(log));
}

void OnvifNotify::OnChannelNotify(std::vector<onvifsdk::ChannelStatus> channels) {
  std::vector<std::shared_ptr<Channel>> out;
  out.reserve(channels.size());
  for (auto& c : channels) out.push_back(std::make_shared<Channel>(Channel{c.ID, c.DeviceID, c.Name, c.BID, c.Status}));
  channelCh_->Send(std::move(out));
}

Client NewClient(ClientOptions opt) {
  Client c;
  c.notify = std::make_shared<OnvifNotify>(opt.statusCh, opt.logsCh, opt.channelCh);
  auto core = opt.core;
  // Zero keeps the limit already set in opt.core.
  if (opt.maxKeepaliveMs) core.maxOfflineMs = opt.maxKeepaliveMs;
  core.cmsURL = opt.cmsURL;
  c.core = onvifsdk::Core::NewCore(c.notify, core);
  c.core->MustStreamKeepAlive();
  return c;
}

}  // namespace onvifcms
