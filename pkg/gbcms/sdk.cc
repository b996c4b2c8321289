#include "pkg/gbcms/sdk.h"

#include "lib/pkg/conc/executor.h"
#include "lib/pkg/logger/slog.h"

namespace gbcms {

void Clinet::Emit(std::function<void()> send) {
  {
    std::lock_guard l(mu_);
    events_.push_back(std::move(send));
    if (draining_) return;
    draining_ = true;
  }
  conc::PostBlocking([this] {
    while (true) {
      std::function<void()> next;
      {
        std::lock_guard l(mu_);
        if (events_.empty()) {
          draining_ = false;
          return;
        }
        next = std::move(events_.front());
        events_.pop_front();
      }
      try {
        next();
      } catch (const std::exception& e) {
        slog::Error("gbcms event", slog::Err(e.what()));
      }
    }
  });
}

std::pair<std::shared_ptr<Clinet>, std::function<void()>> NewClient(boost::asio::any_io_executor ex, ClientOptions o) {
  auto c = std::make_shared<Clinet>();
  std::weak_ptr<Clinet> weak = c;
  auto& so = o.core.server;
  so.cmsURL = o.cmsURL;
  so.onRegister = o.onRegister;
  if (o.maxKeepaliveMs) o.core.maxKeepaliveMs = o.maxKeepaliveMs;
  auto statusCh = o.statusCh;
  so.onStatusChange = [weak, statusCh](const gosip::IPC& d, bool online, const std::string& reason) {
    auto self = weak.lock();
    if (!self || !statusCh) return;
    onvifcms::DeviceStatus st;
    st.DeviceID = d.device.DeviceID;
    st.IsOnline = online;
    st.Reason = reason;
    st.UpdatedAt = std::chrono::system_clock::now();
    st.Addr = d.device.Source;
    self->Emit([statusCh, st] { statusCh->Send(st); });
  };
  auto channelCh = o.channelCh;
  so.onChannelUpdated = [weak, channelCh](const std::vector<gosip::Channel>& list) {
    auto self = weak.lock();
    if (!self || !channelCh) return;
    std::vector<std::shared_ptr<onvifcms::Channel>> out;
    for (auto& ch : list) {
      auto x = std::make_shared<onvifcms::Channel>();
      x->DeviceID = ch.DeviceID;
      x->BID = ch.ChannelID;
      x->Name = ch.Name;
      x->Status = ch.IsOnline();
      out.push_back(std::move(x));
    }
    self->Emit([channelCh, out] { channelCh->Send(out); });
  };
  auto logsCh = o.logsCh;
  o.core.onStreamChange = [weak, logsCh](const core::StreamChange& ch) {
    auto self = weak.lock();
    if (!self || !logsCh || ch.T != 0) return;
    auto l = std::make_shared<onvifcms::DeviceLog>();
    l->CreatedAt = l->UpdatedAt = ch.LastUpdatedAt;
    l->DeviceID = ch.DeviceID;
    l->BID = ch.ChannelID;
    l->Status = std::string(onvifcms::kLiveOff);
    l->Remark = ch.Reason;
    self->Emit([logsCh, l] { logsCh->Send(l); });
  };
  c->core = core::Core::NewCore(std::move(ex), o.cfg, o.core);
  c->core->MustStreamKeepAlive();
  auto close = [c] {
    if (c->core) c->core->Close();
  };
  return {c, close};
}

}  // namespace gbcms
