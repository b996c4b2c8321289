#include "lib/plugin/core/alarm/core.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "lib/pkg/conc/blocking_ticker.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/orm/time.h"

namespace alarmcore {

struct Core::State {
  std::shared_ptr<Storer> storer;
  slog::Logger log;
  std::shared_ptr<AlarmCh> alarmCh;
  std::shared_ptr<finder::Engine> files;
  SnapshotFunc onAlarmIFrame;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::shared_ptr<conc::BlockingTicker> clear;

  // The last snapshot attempt per channel key (no entry or nullopt: never).
  std::mutex mu;
  std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> throttle;
  std::condition_variable done;
  int running = 0;

  // One atomic step: whether the channel may be snapshotted now, and if so its time is now.
  bool passThrottle(const std::string& key, int64_t intervalSec) {
    std::lock_guard lk(mu);
    auto& last = throttle[key];
    const auto t = now();
    if (last && t - *last <= std::chrono::seconds(intervalSec)) return false;
    last = t;
    return true;
  }

  void clearThrottle() {
    std::lock_guard lk(mu);
    throttle.clear();
  }
  void snapshot(Alarm& a);
  void onAlarmNotify(std::shared_ptr<Alarm> a);
  void work();
};

void Core::State::snapshot(Alarm& a) {
  auto ids = storer->GetAlarmPlansByChID(a.ChannelID);
  if (!ids) return log.Error("onAlarmNotify", slog::Err(ids.error().message()));
  std::vector<AlarmPlan> plans;
  if (auto st = storer->FindAlarmPlanByIDs(plans, *ids); !st)
    return log.Error("onAlarmNotify", slog::Err(st.error().message()));
  for (const auto& p : plans) {
    if (!p.Enabled || !CheackAlarm(p, a)) continue;
    if (!passThrottle(a.ChannelID, p.SnapInterval)) continue;
    auto path = onAlarmIFrame ? onAlarmIFrame(a) : std::unexpected(std::string("no snapshot callback"));
    if (!path) {
      log.Error("onAlarmIFrame", slog::Err(path.error()));
      continue;
    }
    // The locked read puts the stored row (the channel as reported) back into the record.
    Alarm stored;
    auto st = storer->UpdateAlarmWithLock(stored, a.model.id, [&](Alarm& row) { row.SnapPath = *path; });
    if (st) return;
    log.Error("UpdateAlarmWithLock", slog::Err(st.error().message()));
  }
}

void Core::State::onAlarmNotify(std::shared_ptr<Alarm> a) {
  if (!a) return;
  if (a->DeviceID.empty()) return log.Error("设备编码不能为空");
  if (a->model.id.empty())
    a->model.id = a->DeviceID + std::to_string(orm::Now().UnixMilli()) + orm::GenerateRandomString(4);
  if (auto st = storer->AddAlarm(*a); !st) log.Error("onAlarmNotify", slog::Err(st.error().message()));
  a->ChannelID = a->DeviceID + "_" + a->ChannelID;
  snapshot(*a);
}

void Core::State::work() {
  while (auto a = alarmCh->Recv()) {
    try {
      onAlarmNotify(std::move(*a));
    } catch (const std::exception& e) {
      log.Error("onAlarmNotify", slog::Err(e.what()));
    }
  }
  std::lock_guard lk(mu);
  --running;
  done.notify_all();
}

Core NewCore(std::shared_ptr<Storer> store, slog::Logger log, std::shared_ptr<finder::Engine> files,
             SnapshotFunc onAlarmIFrame, Options o) {
  Core c;
  auto s = c.s_ = std::make_shared<Core::State>();
  s->storer = std::move(store);
  s->log = std::move(log);
  s->alarmCh = std::make_shared<AlarmCh>(o.intake);
  s->files = std::move(files);
  s->onAlarmIFrame = std::move(onAlarmIFrame);
  s->now = o.now ? std::move(o.now) : [] { return std::chrono::steady_clock::now(); };
  s->running = std::max(o.workers, 1);
  for (int i = 0; i < s->running; ++i) conc::Go([s] { s->work(); }, "onAlarmNotify");
  std::weak_ptr<Core::State> weak = s;
  s->clear = conc::BlockingTicker::Start(o.clearEvery, [weak] {
    if (auto st = weak.lock()) st->clearThrottle();
  });
  return c;
}

Storer& Core::storer() const { return *s_->storer; }

std::shared_ptr<AlarmCh> Core::GetAlarmch() const { return s_ ? s_->alarmCh : nullptr; }

const std::shared_ptr<finder::Engine>& Core::Filer() const {
  static const std::shared_ptr<finder::Engine> kNone;
  return s_ ? s_->files : kNone;
}

void Core::ClearThrottle() const {
  if (s_) s_->clearThrottle();
}

bool Core::Close(std::chrono::nanoseconds timeout) const {
  if (!s_) return true;
  s_->clear->Stop();
  s_->alarmCh->Close();
  std::unique_lock lk(s_->mu);
  return s_->done.wait_for(lk, timeout, [&] { return s_->running == 0; });
}

std::string ModelInput::MarshalBinary() const { return jsonx::Marshal(*this); }

std::expected<void, std::string> ModelInput::UnmarshalBinary(std::string_view data) {
  if (auto r = jsonx::Unmarshal(data, *this); !r) return std::unexpected(r.error().Error());
  return {};
}

Res<Alarm> Core::AddAlarm(const ModelInput& in) const {
  if (in.SN.empty()) return std::unexpected(web::ErrBadRequest.Msg("设备编码不能为空"));
  Alarm a;
  a.model.id = in.SN + (in.ID.empty() ? std::to_string(orm::Now().UnixMilli()) + orm::GenerateRandomString(4) : in.ID);
  a.DeviceID = in.SN;
  a.ChannelID = in.ChannelID;
  a.Priority = in.Priority;
  a.Method = in.Method;
  a.Type = std::to_string(in.Method) + "-" + std::to_string(in.Type);
  // The sender's own pictures, video and log: kept as texts, never opened here.
  if (!in.SnapPaths.empty()) {
    std::string_view rest = in.SnapPaths;
    for (auto comma = rest.find(','); ; comma = rest.find(',')) {
      a.Snapshots_.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  a.VideoPath = in.VideoPath;
  a.LogPath = in.LogPath;
  if (auto st = s_->storer->AddAlarm(a); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.storer.AddAlarm(&alarm)", st.error().message()));
  return a;
}

Res<std::pair<std::vector<Alarm>, int64_t>> Core::FindAlarms(const FindInput& in) const {
  std::vector<Alarm> out;
  out.reserve(static_cast<std::size_t>(in.pager.Limit()));
  auto total = s_->storer->FindAlarms(out, in);
  if (!total)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.storer.FindAlarms(&out, in)", total.error().message()));
  return std::pair{std::move(out), *total};
}

Res<std::vector<AlarmInfoByDeviceID>> Core::FindAlarmInfoByDeviceID(FindAlarmInfoInput in) const {
  if (in.Top <= 0) in.Top = 5;
  std::vector<AlarmInfoByDeviceID> out;
  if (auto st = s_->storer->FindAlarmInfoByDeviceID(out, in); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.storer.FindAlarmInfoByDeviceID(&out, FindInput{{}})",
                                               st.error().message()));
  if (out.size() > static_cast<std::size_t>(in.Top)) out.resize(static_cast<std::size_t>(in.Top));
  return out;
}

Res<AlarmInfo> Core::FindAlarmInfo(const FindAlarmInfoInput& in) const {
  AlarmInfo info;
  auto top = FindAlarmInfoByDeviceID(in);
  if (!top) return std::unexpected(web::ErrStore.Withf("err[{}] := c.FindAlarmInfoByDeviceID(in)", top.error().Text()));
  info.DeviceTop = std::move(*top);
  FindInput window;
  window.StartAt = in.StartAt;
  window.EndAt = in.EndAt;
  window.GrantedTo = in.GrantedTo;
  std::vector<Alarm> page;
  auto total = s_->storer->FindAlarms(page, window);
  if (!total) return std::unexpected(web::ErrStore.Withf("err[{}] := c.FindAlarms()", total.error().message()));
  info.Total = *total;
  return info;
}

}  // namespace alarmcore
