#include "pkg/gbcms/sdk.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <ctime>

#include "internal/core/media/await.h"
#include "lib/gbsdk/core/rtp_unpacker.h"
#include "lib/pkg/conc/executor.h"
#include "lib/pkg/ffworker/ffworker.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/time.h"
#include "pkg/gbcms/records.h"

namespace gbcms {

Clinet::Clinet() : ffmpeg(ffworker::NewEngine(kFfmpegSlots)) {}
Clinet::~Clinet() = default;

void Clinet::drop(const char* what, const std::string& id) {
  // The device is asked again before the drop is counted: whoever sees the count sees the ask.
  const std::string_view kind(what);
  if (requery_ && !id.empty() && (kind == "status" || kind == "catalog" || kind == "device")) requery_(id);
  uint64_t ofKind = 0;
  {
    std::lock_guard l(mu_);
    auto it = droppedByKind_.find(std::string_view(what));
    if (it == droppedByKind_.end()) it = droppedByKind_.emplace(what, 0).first;
    ofKind = ++it->second;
  }
  const uint64_t n = ++dropped_;
  if (id.empty())
    slog::Warn("GB28181 event dropped: the device core's queue stays full", slog::String("event", what),
               slog::Uint("dropped", n), slog::Uint("dropped_of_kind", ofKind));
  else
    slog::Warn("GB28181 event dropped: the device core's queue stays full", slog::String("event", what),
               slog::String("id", id), slog::Uint("dropped", n), slog::Uint("dropped_of_kind", ofKind));
}

uint64_t Clinet::Dropped(std::string_view what) const {
  std::lock_guard l(mu_);
  auto it = droppedByKind_.find(what);
  return it == droppedByKind_.end() ? 0 : it->second;
}

void Clinet::Emit(const char* what, std::function<bool(const conc::Context&)> send, std::string id) {
  Kind* kind = nullptr;
  {
    std::lock_guard l(mu_);
    // the readers are gone or far behind: memory stays bounded and the event is counted
    if (pending_ < kPendingMax) {
      auto it = kinds_.find(std::string_view(what));
      if (it == kinds_.end()) it = kinds_.emplace(what, Kind{}).first;
      it->second.events.push_back({what, std::move(send), std::move(id)});
      ++pending_;
      if (it->second.draining) return;
      it->second.draining = true;
      kind = &it->second;
    }
  }
  if (!kind) {
    drop(what, id);
    return;
  }
  conc::PostBlocking([self = shared_from_this(), kind] { self->drain(kind); });
}

void Clinet::drain(Kind* kind) {
  while (true) {
    Event next;
    {
      std::lock_guard l(mu_);
      if (kind->events.empty()) {
        kind->draining = false;
        return;
      }
      next = std::move(kind->events.front());
      kind->events.pop_front();
      --pending_;
    }
    try {
      // a timer-loop call ends the wait: cancelling a deadline context early is not safe yet
      auto [ctx, cancel] = conc::WithCancel(conc::Background());
      auto limit = conc::AfterFunc(sendWait_, cancel);
      const bool sent = next.send(ctx);
      limit->Stop();
      cancel();
      if (!sent) drop(next.what, next.id);
    } catch (const std::exception& e) {
      slog::Error("gbcms event", slog::Err(e.what()));
    }
  }
}

std::map<std::string, std::string> Clinet::QueryRecordByMonth(const std::string& device, const std::string& channel,
                                                              const std::vector<std::string>& months) {
  std::map<std::string, std::string> out;
  size_t asked = 0;
  for (const auto& m : months) {
    int year = 0, month = 0;
    if (out.count(m)) continue;
    if (!core::ParseMonth(m, year, month)) {
      slog::Error("QueryRecordByMonth", "err", "月份格式错误", "month", m);
      continue;
    }
    const std::string key = device + "/" + channel + "/" + m;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard l(monthsMu_);
      if (auto it = months_.find(key); it != months_.end() && it->second.until > now) {
        out[m] = it->second.days;
        continue;
      }
    }
    if (++asked > kMonthsAsked) {
      slog::Warn("QueryRecordByMonth", "err", "too many months in one query", "month", m);
      continue;
    }
    auto got = media::Await(core->QueryRecordByMonth(device, channel, {m}));
    if (!got || !got->count(m)) {
      slog::Warn("QueryRecordByMonth", "err", got ? std::string("no answer") : got.error(), "device", device, "month", m);
      continue;
    }
    std::lock_guard l(monthsMu_);
    if (months_.size() >= kMonthCacheMax)
      std::erase_if(months_, [&](const auto& e) { return e.second.until <= now; });
    if (months_.size() >= kMonthCacheMax) months_.clear();
    months_[key] = MonthAnswer{(*got)[m], now + kMonthCacheFor};
    out[m] = std::move((*got)[m]);
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<gosip::Record>, gosip::Error>> Clinet::QueryRecordByDay(
    std::string device, std::string channel, std::string day) {
  std::tm tm{};
  const char* end = day.size() == 8 ? strptime(day.c_str(), "%Y%m%d", &tm) : nullptr;
  if (!end || *end != '\0') co_return std::unexpected(gosip::Error("日期格式错误"));
  tm.tm_isdst = -1;
  const int mday = tm.tm_mday, mon = tm.tm_mon;
  const auto from = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // mktime moves 31 February on to March: such a day is not one
  if (tm.tm_mday != mday || tm.tm_mon != mon) co_return std::unexpected(gosip::Error("日期格式错误"));
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  const auto to = std::chrono::system_clock::from_time_t(std::mktime(&tm)) - std::chrono::seconds(1);
  co_return co_await core->RecordInfo(std::move(device), std::move(channel), from, to);
}

std::expected<std::string, std::string> Clinet::GetIFrame(const conc::Context& ctx, const std::string& device,
                                                          const std::string& channel, int64_t timestamp) {
  auto frame = boost::asio::co_spawn(core->Executor(), core->GetIFrame(device, channel, timestamp),
                                     boost::asio::use_future)
                   .get();
  if (!frame) return std::unexpected(frame.error());
  return ffmpeg->KeyFrameToJpeg(ctx, *frame);
}

std::expected<void, std::string> Clinet::PSToMP4(const conc::Context& ctx, const std::string& name,
                                                 const std::string& out) {
  if (!RecordNameOK(name) || !RecordNameOK(out) || name == out) return std::unexpected(std::string("invalid name"));
  auto in = core->Records->Resolve(name);
  if (!in) return std::unexpected(in.error());
  auto to = core->Records->Resolve(out);
  if (!to) return std::unexpected(to.error());
  return ffmpeg->PSToMP4(ctx, *in, *to);
}

std::pair<std::shared_ptr<Clinet>, std::function<void()>> NewClient(boost::asio::any_io_executor ex, ClientOptions o) {
  auto c = std::make_shared<Clinet>();
  c->SetSendWait(o.sendWait);
  std::weak_ptr<Clinet> weak = c;
  auto& so = o.core.server;
  so.cmsURL = o.cmsURL;
  so.onRegister = o.onRegister;
  o.core.traceCh = o.sipLogCh;
  o.core.getVazApi = o.getVazApi;
  if (o.maxKeepaliveMs) o.core.maxKeepaliveMs = o.maxKeepaliveMs;
  if (auto ch = o.statusCh) {
    so.onStatusChange = [weak, ch](const gosip::IPC& d, bool online, const std::string& reason) {
      auto self = weak.lock();
      if (!self) return;
      media::DeviceStatus st{d.device.DeviceID, "", online, reason, std::chrono::system_clock::now(), d.device.Source};
      self->Emit("status", [ch, st](const conc::Context& ctx) { return ch->Send(st, ctx); }, st.DeviceID);
    };
  }
  if (auto ch = o.channelCh) {
    so.onChannelUpdated = [weak, ch](const std::vector<gosip::Channel>& list) {
      auto self = weak.lock();
      if (!self) return;
      self->Emit("catalog", [ch, out = ToChannels(list)](const conc::Context& ctx) { return ch->Send(out, ctx); },
                 list.empty() ? std::string() : list.front().DeviceID);
    };
  }
  if (auto ch = o.deviceCh) {
    so.onDeviceChange = [weak, ch, makers = o.makerPrefixes](const gosip::IPC& d) {
      auto self = weak.lock();
      if (!self) return;
      self->Emit("device", [ch, info = ToDeviceChInfo(d, makers)](const conc::Context& ctx) {
        return ch->Send(info, ctx);
      }, d.device.DeviceID);
    };
  }
  if (auto ch = o.alarmCh) {
    so.onAlarm = [weak, ch](const gosip::NotifyObject& n) {
      auto self = weak.lock();
      if (!self) return;
      auto a = ToAlarm(n);
      // The id the intake would give it, made here so that a drop can name the alarm.
      a->model.id = a->DeviceID + std::to_string(orm::Now().UnixMilli()) + orm::GenerateRandomString(4);
      std::string id = a->model.id;
      self->Emit("alarm", [ch, a](const conc::Context& ctx) { return ch->Send(a, ctx); }, std::move(id));
    };
  }
  if (auto ch = o.logsCh) {
    o.core.onStreamChange = [weak, ch](const core::StreamChange& change) {
      auto self = weak.lock();
      if (!self || change.T != 0) return;  // playbacks and downloads leave no log
      auto l = std::make_shared<media::DeviceLog>();
      l->CreatedAt = l->UpdatedAt = orm::Now();
      l->DeviceID = change.DeviceID;
      l->BID = change.ChannelID;
      l->Status = std::string(media::kLiveOff);
      l->Remark = change.Reason;
      self->Emit("log", [ch, l](const conc::Context& ctx) { return ch->Send(l, ctx); });
    };
  }
  c->SetRequery([weak](const std::string& id) {
    if (auto self = weak.lock(); self && self->core) self->core->Server()->Requery(id);
  });
  c->core = core::Core::NewCore(std::move(ex), o.cfg, o.core);
  c->core->MustStreamKeepAlive();
  auto close = [c] {
    if (c->core) c->core->Close();
  };
  return {c, close};
}

}  // namespace gbcms
