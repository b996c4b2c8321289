#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/core/media/await.h"
#include "internal/core/media/core_internal.h"
#include "lib/pkg/conc/go.h"

namespace media {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool NotFound(const orm::Error& e) { return e == orm::ErrRecordNotFound; }

std::string OnvifAddr(const Device& d) {
  if (d.Port <= 0) return d.IP;  // the manager adds its default port
  const bool v6 = d.IP.find(':') != std::string::npos && !d.IP.starts_with('[');
  return (v6 ? "[" + d.IP + "]" : d.IP) + ":" + std::to_string(d.Port);
}

OnvifDeviceInput OnvifInput(const Device& d, std::string deviceIP, std::string_view event) {
  OnvifDeviceInput in;
  in.DeviceID = d.ID;
  in.DeviceIP = std::move(deviceIP);
  in.Username = d.Username;
  in.Password = d.Password;
  in.Protocol = d.MediaTransport;
  in.Event = std::string(event);
  return in;
}

CreateLogHandle WithLogRemark(std::string remark) {
  return [remark = std::move(remark)](DeviceLog& l) { l.Remark = remark; };
}


std::shared_ptr<Core> NewCore(CoreOptions o) {
  auto c = std::make_shared<Core>();
  c->shared_ = std::make_shared<Core::Shared>();
  c->grants_ = std::make_shared<Core::GrantIndex>();
  c->LogsCh = std::make_shared<media::LogsCh>(30);
  c->Rd = std::make_shared<RecordDownload>();
  c->StatusCh = std::make_shared<media::StatusCh>(50);
  c->DeviceCh = std::make_shared<media::DeviceCh>(50);
  c->ChannelCh = std::make_shared<media::ChannelCh>(50);
  c->store_ = std::move(o.store);
  c->log_ = std::move(o.log);
  c->lookupdCore_ = std::move(o.lookupdCore);
  c->cascadeCore_ = std::move(o.cascadeCore);
  c->rmsCore_ = std::move(o.rmsCore);
  c->cache_ = std::move(o.cache);
  c->vazSecret_ = std::move(o.vazSecret);
  c->servesWebRTC_ = std::move(o.servesWebRTC);
  c->lanIP_ = o.lanIP;
  c->wanIP_ = o.wanIP;
  auto& s = *c->shared_;
  s.sipPassword = o.sipPassword ? std::move(o.sipPassword) : [] { return std::string(); };
  s.ip2info = o.ip2info ? std::move(o.ip2info)
                        : [](std::string_view a, sys::Info& i) { return sys::IP2Info(a, i); };
  s.now = o.now ? std::move(o.now) : [] { return std::chrono::system_clock::now(); };
  s.logTasks = 1;
  s.eventTasks = 3;
  // One long-lived loop per queue on the blocking pool, each on its own copy.
  Core copy = *c;
  conc::Go([copy]() mutable { copy.recordLog(); }, "recordLog");
  conc::Go([copy]() mutable { copy.onStatusChange(); }, "onStatusChange");
  conc::Go([copy]() mutable { copy.onDeviceChange(); }, "onDeviceChange");
  conc::Go([copy]() mutable { copy.onChannelChange(); }, "onChannelChange");
  return c;
}

void Core::Close() {
  if (!shared_) return;
  StatusCh->Close();
  DeviceCh->Close();
  ChannelCh->Close();
  {
    // the event tasks still write device logs
    std::unique_lock lk(shared_->mu);
    shared_->done.wait(lk, [&] { return shared_->eventTasks == 0 && shared_->lookups.empty(); });
  }
  LogsCh->Close();
  std::unique_lock lk(shared_->mu);
  shared_->done.wait(lk, [&] { return shared_->logTasks == 0; });
}

namespace {

// Marks one task ended when it leaves, however it leaves.
struct TaskEnd {
  std::mutex& mu;
  std::condition_variable& cv;
  int& count;
  ~TaskEnd() {
    std::lock_guard lk(mu);
    --count;
    cv.notify_all();
  }
};

// One event's work: what it throws is logged, the task goes on.
template <class Fn>
void Caught(const slog::Logger& log, const char* name, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log.Error(name, slog::Err(e.what()));
  } catch (...) {
    log.Error(name, slog::Err("unknown exception"));
  }
}

template <class T, class Fn>
void Drain(const slog::Logger& log, const char* name, conc::Chan<T>& ch, Fn&& fn) {
  while (auto v = ch.Recv()) Caught(log, name, [&] { fn(*v); });
}

}  // namespace

void Core::recordLog() {
  TaskEnd end{shared_->mu, shared_->done, shared_->logTasks};
  // What is queued goes in one statement: the status lanes wait on this queue, and one insert
  // a log held a restart's 10,000 offline events to the pace of single round trips.
  constexpr size_t kBatch = 128;
  std::vector<std::shared_ptr<DeviceLog>> batch;
  while (auto first = LogsCh->Recv()) {
    batch.clear();
    if (*first) batch.push_back(std::move(*first));
    while (batch.size() < kBatch) {
      auto more = LogsCh->TryRecv();
      if (!more) break;
      if (*more) batch.push_back(std::move(*more));
    }
    if (batch.empty()) continue;
    Caught(log_, "CreateLog", [&] {
      if (auto r = store_->CreateLogs(batch); !r) log_.Error("CreateLog", slog::Err(Text(r.error())));
    });
  }
}

namespace {

// Status events taken at once, in lanes by device: one device's events stay in order on one
// lane, lanes run side by side.
struct StatusBatch {
  static constexpr size_t kLanes = 8;
  std::vector<DeviceStatus> events;
  std::vector<std::vector<size_t>> lanes;
  std::atomic<size_t> next{0};
  size_t done = 0;
  std::mutex mu;
  std::condition_variable cv;
};

}  // namespace

void Core::onStatusChange() {
  TaskEnd end{shared_->mu, shared_->done, shared_->eventTasks};
  // After a restart every known device's offline event comes at once, and the devices' own
  // online events queue behind them; on PostgreSQL, applied one at a time (each a few
  // commits), they took minutes. What is queued is applied in lanes: the task runs lanes
  // itself and helpers on the blocking pool take the others, so it never waits on a helper
  // that has not started.
  auto apply = [this](const DeviceStatus& s) { Caught(log_, "onStatusChange", [&] { applyStatus(s); }); };
  while (auto first = StatusCh->Recv()) {
    auto b = std::make_shared<StatusBatch>();
    b->events.push_back(std::move(*first));
    while (auto more = StatusCh->TryRecv()) b->events.push_back(std::move(*more));
    if (b->events.size() == 1) {
      apply(b->events.front());
      continue;
    }
    std::vector<std::vector<size_t>> byLane(StatusBatch::kLanes);
    for (size_t i = 0; i < b->events.size(); ++i)
      byLane[std::hash<std::string>{}(b->events[i].DeviceID) % StatusBatch::kLanes].push_back(i);
    for (auto& l : byLane)
      if (!l.empty()) b->lanes.push_back(std::move(l));
    auto run = [b, apply] {
      for (size_t i; (i = b->next.fetch_add(1)) < b->lanes.size();) {
        for (size_t k : b->lanes[i]) apply(b->events[k]);
        std::lock_guard lk(b->mu);
        if (++b->done == b->lanes.size()) b->cv.notify_all();
      }
    };
    for (size_t h = 1; h < b->lanes.size(); ++h) conc::Go(run, "onStatusChange lane");
    run();
    std::unique_lock lk(b->mu);
    b->cv.wait(lk, [&] { return b->done == b->lanes.size(); });
  }
}

void Core::onDeviceChange() {
  TaskEnd end{shared_->mu, shared_->done, shared_->eventTasks};
  Drain(log_, "onDeviceChange", *DeviceCh, [&](DeviceChInfo& info) {
    // details kept for a device added since go first: they are older than what is queued
    applyUnparkedInfo();
    if (!info.DeviceID.empty()) applyDeviceInfo(info);  // an empty one only wakes the task
  });
  applyUnparkedInfo();
}

void Core::onChannelChange() {
  TaskEnd end{shared_->mu, shared_->done, shared_->eventTasks};
  Drain(log_, "onChannelChange", *ChannelCh, [&](std::vector<std::shared_ptr<Channel>>& batch) {
    applyCatalog(batch);
    applyUnparked();
  });
}

// ---- start-up hand-over ----

namespace {

std::vector<Device> ListByProtocol(Storer& store, const std::string& protocol) {
  std::vector<Device> all;
  for (int page = 1;; ++page) {
    FindDevicesInput in;
    in.Protocol = protocol;
    in.PagerFilter.Page = page;
    in.PagerFilter.Size = 10000;
    std::vector<Device> part;
    auto total = store.FindDevices(part, in);
    if (!total) throw std::runtime_error("InitDevice: FindDevices(" + protocol + "): " + Text(total.error()));
    all.insert(all.end(), part.begin(), part.end());
    if (part.empty() || static_cast<int64_t>(all.size()) >= *total) break;
  }
  return all;
}


}  // namespace

void Core::InitDevice() {
  // Listing failures are start-up failures: they are raised on the calling task.
  auto onvif = ListByProtocol(*store_, "ONVIF");
  if (!onvif.empty()) {
    Core self = *this;
    conc::Go(
        [self, onvif = std::move(onvif)] {
          auto adder = Iface<OnvifControler>{&self}.Get("ONVIF");
          if (!adder) {
            self.log_.Error("init pull", slog::Err(adder.error()));
            return;
          }
          for (const auto& d : onvif) {
            OnvifDeviceInput in = OnvifInput(d, OnvifAddr(d), kEventServerRestart);
            auto r = Await((*adder)->AddNewDevice(in));
            if (!r) self.log_.Error("InitDevice", slog::Err(r.error()), slog::String("device", d.ID));
          }
        },
        "InitDevice");
  }

  auto push = ListByProtocol(*store_, "PUSH");
  if (!push.empty()) {
    auto adder = Iface<Adder>{this}.Get("PUSH");
    if (!adder) {
      log_.Error("init push", slog::Err(adder.error()));
    } else {
      for (const auto& d : push) {
        auto r = Await((*adder)->AddNewDevice(PushInput(d.ID, d.Status)));
        if (!r) log_.Error("InitDevice", slog::Err(r.error()), slog::String("device", d.ID));
      }
    }
  }

  auto pull = ListByProtocol(*store_, "PULL");
  if (!pull.empty()) {
    auto adder = Iface<Adder>{this}.Get("PULL");
    if (!adder) {
      log_.Error("init pull", slog::Err(adder.error()));
    } else {
      for (const auto& d : pull) {
        auto r = Await((*adder)->AddNewDevice(PullInput(d.ID, d.URL, std::string(kEventServerRestart))));
        if (!r) log_.Error("InitDevice", slog::Err(r.error()), slog::String("device", d.ID));
      }
    }
  }
}

// ---- logs, users, lookups ----

void Core::RecordLog(const std::string& deviceID, std::string_view status, std::vector<CreateLogHandle> handles) {
  auto l = std::make_shared<DeviceLog>();
  l->DeviceID = deviceID;
  l->Status = std::string(status);
  for (auto& h : handles)
    if (h) h(*l);
  LogsCh->Send(std::move(l));
}

void Core::OnDelUser(const std::string& username) {
  (void)store_->DelGroupShareByUserName(username);
  (void)store_->DelUserChannelByUserName(username);
  forgetGrants(username);
}

Res<std::pair<Device, bool>> Core::GetDevice(const std::string& id) {
  Device dev;
  auto r = store_->GetDevice(dev, id);
  if (r) return std::pair{std::move(dev), true};
  if (NotFound(r.error())) return std::pair{Device{}, false};
  return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.GetDevice(&dev, id[{}])", Text(r.error()), id));
}

Res<std::pair<Channel, bool>> Core::GetChannel(const std::string& id) {
  Channel ch;
  auto r = store_->GetChannel(ch, id);
  if (r) return std::pair{std::move(ch), true};
  if (NotFound(r.error())) return std::pair{Channel{}, false};
  return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.GetChannel(&ch, id[{}])", Text(r.error()), id));
}

Res<std::pair<Channel, bool>> Core::GetChannelByBID(const std::string& deviceID, const std::string& bid) {
  Channel ch;
  auto r = store_->GetChannelByBID(ch, deviceID, bid);
  if (r) return std::pair{std::move(ch), true};
  if (NotFound(r.error())) return std::pair{Channel{}, false};
  return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.GetChannel(&ch, id[{}])", Text(r.error()), bid));
}

uint64_t Core::DelChDropped() const { return shared_->delDropped.load(); }

}  // namespace media
