/*
 * Turns stream reports into online and offline statuses on a queue. A device has to be added
 * first; UpdateStreamKeepalive then records its streams, and KeepAliveOnce, driven by a timer
 * coroutine, removes those that fell silent. Both change the shared maps and queue the statuses
 * under one mutex, so the two stay in step. The count in pushed_ tells when a stream is the first
 * or last of its device, which is when the device's own status changes too.
 */
#include "pkg/pushcms/pushcms.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"

namespace pushcms {

namespace asio = boost::asio;
using media::asio::awaitable;
using media::Result;

Core::Core(std::shared_ptr<StatusCh> status, asio::any_io_executor ex, Options opt)
    : status_(std::move(status)), ex_(std::move(ex)), opt_(std::move(opt)) {
  if (!opt_.clock) opt_.clock = conc::SystemClockPtr();
}

Core::~Core() { Close(); }

std::shared_ptr<Core> NewCore(std::shared_ptr<StatusCh> status, asio::any_io_executor ex, Options opt) {
  auto c = std::make_shared<Core>(std::move(status), std::move(ex), std::move(opt));
  // Has to follow make_shared: the loop takes weak_from_this(), which is still empty while the
  // constructor runs.
  c->MustStreamKeepAlive();
  return c;
}

// The body runs only once awaited, so device must live until then. Adding a stored-online device
// again keeps its first time in unconfirmed_, because try_emplace leaves an existing entry alone;
// repeated adds do not postpone its offline status.
awaitable<Result> Core::AddNewDevice(const media::Devicer& device) {
  const auto* in = dynamic_cast<const media::PushInput*>(&device);
  if (!in) co_return std::unexpected("pushcms: AddNewDevice takes a push device, not \"" + device.GetType() + "\"");
  std::lock_guard lk(mu_);
  devices_.insert(in->DeviceID);
  if (in->StoredOnline && !pushed_.contains(in->DeviceID)) unconfirmed_.try_emplace(in->DeviceID, opt_.clock->Now());
  co_return Result{};
}

// Everything goes under one lock, so the count in pushed_ cannot outlive the streams it counts. No
// offline status is queued.
awaitable<Result> Core::DeleteDevice(std::string device) {
  std::lock_guard lk(mu_);
  devices_.erase(device);
  pushed_.erase(device);
  unconfirmed_.erase(device);
  std::erase_if(streams_, [&](const auto& kv) { return kv.second.DeviceID == device; });
  co_return Result{};
}

// A silent stream still counts as living until a keep-alive pass has removed it.
bool Core::Living(const std::string& device, const std::string& channel) {
  std::lock_guard lk(mu_);
  return streams_.contains(device + "_" + channel);
}

// VAZStreamID has to equal the reported stream name. The first value is false even on success,
// since nothing was started here.
awaitable<std::pair<bool, Result>> Core::Play(media::PlayInput in, bool) {
  bool pushed;
  {
    std::lock_guard lk(mu_);
    pushed = streams_.contains(in.VAZStreamID);
  }
  if (!pushed) co_return std::pair<bool, Result>{false, std::unexpected(kErrNotPushed)};
  co_return std::pair<bool, Result>{false, Result{}};
}

awaitable<std::pair<int64_t, Result>> Core::StopPlay(std::string, std::string) {
  co_return std::pair<int64_t, Result>{0, Result{}};
}

// An empty channel means the device itself. Returns false when the queue was full.
bool Core::sendLocked(const std::string& device, const std::string& channel, bool online,
                      std::vector<DeviceStatus>& dropped) {
  DeviceStatus s{device, channel, online, online ? kReasonOnline : kReasonOffline, opt_.clock->WallNow(), {}};
  // Report and keep-alive never wait on the device core: a full queue drops the status, and
  // the caller leaves its state as it was so that the next report or pass sends it again.
  if (status_->TrySend(s)) return true;
  dropped_.fetch_add(1);
  dropped.push_back(std::move(s));
  return false;
}

void Core::logDropped(const std::vector<DeviceStatus>& dropped) const {
  for (const auto& s : dropped)
    slog::Warn("push status dropped: the status queue is full", slog::String("device_id", s.DeviceID),
               slog::String("channel_id", s.ChannelID), slog::Bool("online", s.IsOnline),
               slog::Uint("dropped", dropped_.load()));
}

void Core::UpdateStreamKeepalive(media::UpdateStreamKeepaliveInput in) {
  const std::string& name = in.StreamName;
  // Only the first underscore splits: "d1_02_a" gives device "d1" and channel "02_a".
  const auto cut = name.find('_');
  if (cut == std::string::npos) return;
  std::string device = name.substr(0, cut), channel = name.substr(cut + 1);
  const auto now = opt_.clock->Now();
  std::vector<DeviceStatus> dropped;
  {
    std::lock_guard lk(mu_);
    if (!devices_.contains(device)) return;
    auto [it, added] = streams_.try_emplace(name);
    it->second = Stream{now, device, channel};
    if (!added) return;
    bool sent = true;
    // The device's online status goes ahead of its first channel's. If only the channel's finds no
    // room, the undo below makes the next report queue both again.
    if (++pushed_[device] == 1) sent = sendLocked(device, "", true, dropped);
    if (sent) sent = sendLocked(device, channel, true, dropped);
    if (!sent) {
      // Not known until its online status is queued: the next report tries again.
      streams_.erase(it);
      if (auto n = pushed_.find(device); n != pushed_.end() && --n->second <= 0) pushed_.erase(n);
    } else {
      unconfirmed_.erase(device);
    }
  }
  logDropped(dropped);
}

void Core::KeepAliveOnce() {
  const auto now = opt_.clock->Now();
  std::vector<DeviceStatus> dropped;
  {
    std::lock_guard lk(mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      // A report may take the lock after now was read here but before this pass does; the
      // difference is then negative and the stream stays.
      if (now - it->second.LastUpdatedAt <= kStreamTimeout) {
        ++it;
        continue;
      }
      const Stream& s = it->second;
      // The device stays online while another of its streams is still pushed.
      auto n = pushed_.find(s.DeviceID);
      // With two silent streams, the first finds a count of 2 and sends only its channel offline;
      // the second finds 1 and sends the device offline too.
      bool last = n != pushed_.end() && n->second <= 1;
      bool sent = !last || sendLocked(s.DeviceID, "", false, dropped);
      if (sent) sent = sendLocked(s.DeviceID, s.ChannelID, false, dropped);
      if (!sent) {
        ++it;  // kept: the next pass sends its offline status again
        continue;
      }
      if (n != pushed_.end() && --n->second <= 0) pushed_.erase(n);
      it = streams_.erase(it);
    }
    // Stored online at start and no stream since: nothing pushes any more. The device's offline
    // status takes its channels with it.
    for (auto it = unconfirmed_.begin(); it != unconfirmed_.end();) {
      if (now - it->second <= kStreamTimeout || pushed_.contains(it->first)) {
        ++it;
        continue;
      }
      if (!sendLocked(it->first, "", false, dropped)) {
        ++it;  // the next pass tries again
        continue;
      }
      it = unconfirmed_.erase(it);
    }
  }
  logDropped(dropped);
}

size_t Core::StreamCount() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

void Core::MustStreamKeepAlive() {
  if (loopStarted_.exchange(true)) return;
  asio::co_spawn(ex_, keepAliveLoop(weak_from_this(), ex_, opt_, stopped_), [](std::exception_ptr e) {
    if (e) slog::Error("push keep-alive ended", slog::String("err", conc::ExceptionText(e)));
  });
}

// The timer is not cancelled: the loop sees the flag when its current wait ends, and a pass
// already running finishes.
void Core::Close() { stopped_->store(true); }

awaitable<void> Core::keepAliveLoop(std::weak_ptr<Core> weak, asio::any_io_executor ex, Options opt,
                                    std::shared_ptr<std::atomic<bool>> stopped) {
  asio::steady_timer timer(ex);
  auto wait = opt.firstPass;
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (stopped->load()) co_return;
    // Held only for one pass, so a waiting loop does not keep the Core alive; opt and stopped are
    // its own copies for that reason.
    auto self = weak.lock();
    if (!self) co_return;
    self->KeepAliveOnce();
    wait = opt.every;
  }
}

}  // namespace pushcms
