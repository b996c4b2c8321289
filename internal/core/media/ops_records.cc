// Recordings kept on the device: month calendar, timeline, playback as HTTP-FLV with its
// speed, and downloads with progress. Each finds the channel's record capability and hands on.
#include <algorithm>
#include <cstdio>

#include "internal/core/media/await.h"
#include "internal/core/media/core_internal.h"
#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/web/token.h"

namespace media {

namespace {

constexpr auto kPlaybackLife = std::chrono::seconds(432000);  // 5 days

gosip::Time FromMilli(int64_t ms) { return gosip::Time(std::chrono::milliseconds(ms)); }


// "2024-05-01T08:00:00" in local time, in Unix milliseconds; nullopt for any other text.
std::optional<int64_t> LocalMilli(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0, rest = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &y, &mo, &d, &sep, &h, &mi, &s, &rest) != 7) return std::nullopt;
  if (sep != 'T' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return orm::Time::Date(y, mo, d, h, mi, s, 0, orm::Zone::Local()).UnixMilli();
}

std::string WithoutDashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

}  // namespace

std::expected<void, std::string> RecordDownload::Add(const std::string& name, std::function<void()> cancel) {
  std::lock_guard l(mu);
  if (downloads.count(name)) return std::unexpected(std::string("任务已存在"));
  downloads.emplace(name, std::move(cancel));
  return {};
}

void RecordDownload::Del(const std::string& name) {
  std::lock_guard l(mu);
  auto it = downloads.find(name);
  if (it == downloads.end()) return;
  auto cancel = std::move(it->second);
  downloads.erase(it);
  if (cancel) cancel();
}

bool RecordDownload::Has(const std::string& name) {
  std::lock_guard l(mu);
  return downloads.count(name) > 0;
}

namespace {
// As long as the download folder keeps a file; the count bounds what many downloads leave.
constexpr auto kOwnerLife = std::chrono::hours(12);
constexpr std::size_t kMaxOwners = 10000;
}  // namespace

void RecordDownload::Own(const std::string& name, const std::string& channelID) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(mu);
  std::erase_if(owners_, [&](const auto& e) { return now - e.second.at > kOwnerLife; });
  if (owners_.size() >= kMaxOwners && !owners_.contains(name)) {
    auto oldest = std::min_element(owners_.begin(), owners_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    owners_.erase(oldest);
  }
  owners_.insert_or_assign(name, Owner{channelID, now});
}

std::optional<std::string> RecordDownload::OwnerOf(std::string_view name) {
  std::lock_guard l(mu);
  auto it = owners_.find(name);
  if (it == owners_.end() || std::chrono::steady_clock::now() - it->second.at > kOwnerLife) return std::nullopt;
  return it->second.channelID;
}

// The channel, or ErrNotFound "通道不存在" / ErrStore.
static Res<Channel> LoadRecordChannel(Storer& store, const std::string& channelID) {
  Channel ch;
  auto r = store.GetChannel(ch, channelID);
  if (r) return ch;
  if (NotFound(r.error())) return std::unexpected(web::ErrNotFound.Msg("通道不存在"));
  return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.GetChannel(&ch, channelID)", Text(r.error())));
}

Res<std::vector<FindTimelineOutput>> Core::FindTimeline(conc::Context, const FindRecordTimelineInput& in) {
  auto ch = LoadRecordChannel(*store_, in.ChannelID);
  if (!ch) return std::unexpected(ch.error());
  auto rec = Iface<Recorder>{this}.Get(ch->Protocol);
  if (!rec) return std::unexpected(web::ErrDevice.Msg(rec.error()));
  auto items = Await((*rec)->RecordInfo(ch->DeviceID, ch->GetID(), FromMilli(in.Start), FromMilli(in.End)));
  if (!items) return std::unexpected(web::ErrDevice.Msg(items.error()));
  std::vector<FindTimelineOutput> out;
  out.reserve(items->size());
  for (const auto& it : *items) {
    auto start = LocalMilli(it.StartTime);
    auto end = LocalMilli(it.EndTime);
    // A span whose times cannot be read is no span: it is left out rather than placed at year 1.
    if (!start || !end) {
      log_.Warn("RecordInfo", slog::String("start", it.StartTime), slog::String("end", it.EndTime));
      continue;
    }
    out.push_back({*end - *start, *start});
  }
  return out;
}

Res<std::map<std::string, std::string>> Core::FindRecordByMonth(conc::Context, const std::string& channelID,
                                                                const std::vector<std::string>& months) {
  auto ch = LoadRecordChannel(*store_, channelID);
  if (!ch) return std::unexpected(ch.error());
  auto rec = Iface<Recorder>{this}.Get(ch->Protocol);
  if (!rec) return std::unexpected(web::ErrDevice.Msg(rec.error()));
  return (*rec)->QueryRecordByMonth(ch->DeviceID, ch->BID, months);
}

Res<Core::M3u8ForRecordOutput> Core::GetM3u8ForRecord(conc::Context, const std::string& channelID, int64_t start,
                                                      int64_t end, const std::string& ssrc, bool https) {
  const std::string stream = WithoutDashes(ssrc);
  auto ch = LoadRecordChannel(*store_, channelID);
  if (!ch) return std::unexpected(ch.error());
  auto vaz = lookupdCore_.BestVAZ();
  if (!vaz) return std::unexpected(web::ErrServer.Msg(vaz.error()));
  Device dev;
  if (!store_->GetDevice(dev, ch->DeviceID)) dev = Device{};
  auto rec = Iface<Recorder>{this}.Get(ch->Protocol);
  if (!rec) return std::unexpected(web::ErrDevice.Msg(rec.error()));

  media::PlayInput p;
  p.DeviceID = ch->DeviceID;
  p.ChannelID = ch->GetID();
  p.VAZStreamID = stream;
  p.RTPIP = vaz->GetRTPIP(dev.Network);
  p.T = 1;
  p.StartAt = FromMilli(start);
  p.EndAt = FromMilli(end);
  p.MediaTransport = NormalizeTransport(ch->Transport);
  p.KeepAliveURL = vaz->GetLocalVAZAddr();
  if (auto r = Await((*rec)->RecordPlay(p)); !r) return std::unexpected(web::ErrDevice.Msg(r.error()));

  const std::string expired = gosip::Stamp14(shared_->now() + kPlaybackLife);
  std::string token;
  if (auto t = web::NewToken(0, 0, 0, stream, vazSecret_, "", 0, kPlaybackLife); t) token = *t;
  M3u8ForRecordOutput out;
  out.address = std::string(https ? "https" : "http") + "://" + vaz->GetPullAddr(https) + "/live/" + stream +
                ".flv?token=" + token + "&expired=" + expired;
  out.deviceID = ch->DeviceID;
  return out;
}

Status Core::GBPlaybackDownload(conc::Context ctx, const std::string& taskName, const std::string& channelID,
                                int64_t start, int64_t end, const std::string& ssrc, RecordProgress progress) {
  const std::string stream = WithoutDashes(ssrc);
  auto ch = LoadRecordChannel(*store_, channelID);
  if (!ch) return std::unexpected(ch.error());
  auto rec = Iface<Recorder>{this}.Get(ch->Protocol);
  if (!rec) return std::unexpected(web::ErrDevice.Msg(rec.error()));

  media::LiveInput in;
  in.DeviceID = ch->DeviceID;
  in.ChannelID = ch->GetID();
  in.VAZStreamID = stream;
  in.RTPIP = wanIP_ ? *wanIP_ : std::string();
  in.T = 1;
  in.StartAt = FromMilli(start);
  in.EndAt = FromMilli(end);
  in.MediaTransport = NormalizeTransport(ch->Transport);

  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  DownloadProgress wrapped = [progress = std::move(progress), counter, id = channelID](
                                 int64_t total, int64_t done, const std::string&, const std::string& err) {
    const int64_t n = counter->fetch_add(1) + 1;
    if (progress) progress(total, done, id + "_" + std::to_string(n), err);
  };
  // The file is served to whoever holds this channel.
  if (Rd) Rd->Own(taskName, channelID);
  // The transfer waits on the network for as long as the span lasts: it runs as a coroutine on
  // the timer loop (the bridge moves it to its own loop), holding no thread while it waits.
  asio::co_spawn(conc::TimerExecutor(), (*rec)->GBPlaybackDownload(ctx, in, std::move(wrapped)),
                 [rd = Rd, log = log_, recorder = *rec, taskName](std::exception_ptr e, Result r) {
                   if (e) r = std::unexpected(conc::ExceptionText(e));
                   if (!r) log.Error("GBPlaybackDownload", slog::Err(r.error()));
                   if (rd) rd->Del(taskName);
                 });
  return {};
}

Status Core::PlaybackControl(conc::Context, const std::string& channelID, const std::string& ssrc, float scale) {
  Channel ch;
  if (auto r = store_->GetChannel(ch, channelID); !r) {
    if (NotFound(r.error()))
      return std::unexpected(web::ErrNotFound.Msg("通道不存在").Withf("err[{}] := c.store.GetChannel(&ch, channelID[{}])",
                                                                       Text(r.error()), channelID));
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.GetChannel(&ch, channelID)", Text(r.error())));
  }
  auto rec = Iface<Recorder>{this}.Get(ch.Protocol);
  if (!rec) return std::unexpected(web::ErrDevice.Msg(rec.error()));
  if (auto r = Await((*rec)->RecordPlaySpeed(ch.DeviceID, ch.BID, ssrc, scale)); !r)
    return std::unexpected(web::ErrDevice.Msg(r.error()));
  return {};
}

Status Core::PlaybackSteer(conc::Context, const std::string& channelID, const std::string& ssrc,
                           const std::string& cmd, int64_t seconds) {
  if (cmd != "pause" && cmd != "resume" && cmd != "seek")
    return std::unexpected(web::ErrBadRequest.Msg("不支持的回放控制"));
  auto ch = LoadRecordChannel(*store_, channelID);
  if (!ch) return std::unexpected(ch.error());
  auto steer = Iface<PlaybackSteerer>{this}.Get(ch->Protocol);
  if (!steer) return std::unexpected(web::ErrDevice.Msg(steer.error()));
  Result r;
  if (cmd == "pause")
    r = Await((*steer)->RecordPlayPause(ch->DeviceID, ssrc));
  else if (cmd == "resume")
    r = Await((*steer)->RecordPlayResume(ch->DeviceID, ssrc));
  else
    r = Await((*steer)->RecordPlaySeek(ch->DeviceID, ssrc, seconds));
  if (!r) return std::unexpected(web::ErrDevice.Msg(r.error()));
  return {};
}

Status Core::SetRecordPlan(conc::Context, const SetRecordPlanInput&) { return {}; }

Status Core::TurnRecord(conc::Context, const std::string&, bool) { return {}; }

}  // namespace media
