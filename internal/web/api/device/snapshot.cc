// Still images of a channel: a key frame of its live stream from the stream server, or the
// camera's own snapshot file for ONVIF channels; and the alarm capture by device reference.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "internal/core/media/await.h"
#include "internal/web/api/device/device_api.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"
#include "pkg/brisal/api.h"

namespace api {
namespace {

using Clock = std::chrono::system_clock;

// Equals 3 × 24 × 3600 seconds. generateSnapshot falls back to it when TimeS is zero or negative;
// snapshot uses TimeS as given.
constexpr std::int64_t kDefaultSnapshotAge = 259200;  // three days
constexpr auto kCapturePause = std::chrono::milliseconds(100);

// Drops the fraction of a second, so 101.995 s becomes 101; age checks and CreatedAt work in whole
// seconds.
std::int64_t UnixOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::int64_t UnixNow() { return UnixOf(Clock::now()); }

struct deviceSnapshotInput {
  std::string Name, DeviceID, BID;
};
struct urlOutput {
  std::string URL;
};

// Case-sensitive test on the first character; an empty id gives false.
bool IsOnvifChannel(std::string_view id) { return id.starts_with('O'); }

}  // namespace
}  // namespace api

// The json tags are the keys of the request body, so changing one changes what callers must send.
OMB_REFLECT(api::deviceSnapshotInput, OMB_FIELD(api::deviceSnapshotInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(api::deviceSnapshotInput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(api::deviceSnapshotInput, BID, "BID", R"(json:"bid")"));
OMB_REFLECT(api::urlOutput, OMB_FIELD(api::urlOutput, URL, "URL", R"(json:"url")"));

namespace api {
namespace {

// The stream server's control address ("lan:port") or why none can be used.
Reply<std::string> StreamServer(const Usecase& uc) {
  if (!uc.Lookupd) return std::unexpected(web::ErrServer.Msg("没有可用流媒体"));
  auto vaz = uc.Lookupd.BestVAZ();
  if (!vaz) return std::unexpected(web::ErrServer.Msg(vaz.error()));
  return vaz->GetLocalVAZAddr();
}

// The channel, or ErrNotFound "通道不存在" / the store's failure.
Reply<media::Channel> LoadChannel(media::Core& core, const std::string& id) {
  auto got = core.GetChannel(id);
  // Two separate outcomes: a failed lookup passes its own error on, while a lookup that worked but
  // found nothing has a false second member and becomes ErrNotFound.
  if (!got) return std::unexpected(got.error());
  if (!got->second) return std::unexpected(web::ErrNotFound.Msg("通道不存在"));
  return std::move(got->first);
}

}  // namespace

// Shared reply builder for both snapshot handlers. An empty img leaves Img unset but still gives a
// normal reply, and the type is repeated in the X-Content-Type header.
DeviceAPI::snapshotOutput DeviceAPI::responseSnapshot(http::Context& c, std::string_view img, bool keyframe,
                                                      std::int64_t unixSec) {
  snapshotOutput out;
  out.Type = keyframe ? "keyframe" : "image/jpeg";
  if (!img.empty()) out.Img = jsonx::Base64Encode(img, false, true);
  out.CreatedAt = unixSec;
  c.Header("X-Content-Type", out.Type);
  return out;
}

Reply<DeviceAPI::snapshotOutput> DeviceAPI::snapshot(http::Context& c, snapshotInput* in) const {
  // The id names a file below the snapshot folder: only a plain id may.
  std::string id(c.Param("id"));
  if (!ValidID(id)) return std::unexpected(web::ErrBadRequest.Msg("ID格式有误"));
  // An ONVIF channel without a stored file isn't an error here: control falls through to the
  // stream server like any other channel.
  if (IsOnvifChannel(id)) {
    if (auto f = snaps_->FindFile(id + ".jpeg"))
      return responseSnapshot(c, f->Data, f->Name.starts_with("keyframe"), UnixOf(f->ModTime));
  }
  auto ch = LoadChannel(*core_, id);
  if (!ch) return std::unexpected(ch.error());
  auto addr = StreamServer(*uc_);
  if (!addr) return std::unexpected(addr.error());
  const std::int64_t now = UnixNow();
  // The last argument is a Unix time, not an age: with now at 1000 and TimeS at 60 it is 940.
  auto frame = brisal::GetIFrame(*addr, ch->GetStreamName(), now - in->TimeS);
  // A missing frame is answered as a success with no image, stamped with the current time; this
  // handler never starts a stream to get one.
  if (!frame) return responseSnapshot(c, {}, false, now);
  return responseSnapshot(c, std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()), true, now);
}

// Tries the cheapest source first: a refreshed file for ONVIF, then a frame from the stream
// server, and for GB28181 a started stream before a second and last request.
Reply<DeviceAPI::snapshotOutput> DeviceAPI::generateSnapshot(http::Context& c, snapshotInput* in) const {
  std::string id(c.Param("id"));
  if (!ValidID(id)) return std::unexpected(web::ErrBadRequest.Msg("ID格式有误"));
  const std::int64_t age = in->TimeS <= 0 ? kDefaultSnapshotAge : in->TimeS;
  if (IsOnvifChannel(id)) {
    auto name = media::ParseStreamName(id);
    if (!name.ok) return std::unexpected(web::ErrDevice.Msg("设备信息错误"));
    if (!core_->ONVIF) return std::unexpected(web::ErrDevice.Msg("生成快照失败"));
    // Blocks until the refresh has finished, because the file lookup below depends on its result.
    auto r = media::Await(core_->ONVIF->RefreshSnapshot(name.DeviceID, name.ChannelKey));
    if (!r) {
      slog::Error("RefreshSnapshot", slog::String("channel_id", id), slog::Err(r.error()));
      return std::unexpected(web::ErrDevice.Msg("生成快照失败"));
    }
    // The comparison is strict: with now at 1000000 and the default age, the file must be newer
    // than 740800. An older or absent file sends the request on to the stream server.
    if (auto f = snaps_->FindFile(id + ".jpeg"); f && UnixOf(f->ModTime) > UnixNow() - age)
      return responseSnapshot(c, f->Data, f->Name.starts_with("keyframe"), UnixOf(f->ModTime));
  }
  auto ch = LoadChannel(*core_, id);
  if (!ch) return std::unexpected(ch.error());
  auto addr = StreamServer(*uc_);
  if (!addr) return std::unexpected(addr.error());
  // Dereferences the result unchecked, so call it only after testing that f holds a value. The
  // returned view borrows the frame's bytes and must not outlive it.
  auto frameOf = [&](const brisal::Result<std::vector<std::uint8_t>>& f) {
    return std::string_view(reinterpret_cast<const char*>(f->data()), f->size());
  };
  auto frame = brisal::GetIFrame(*addr, ch->GetStreamName(), UnixNow() - age);
  if (frame) return responseSnapshot(c, frameOf(frame), true, UnixNow());
  // Other protocols skip the start and go straight to the second request.
  if (ch->Protocol == media::kProtocolGB28181) {
    media::Core::PlayInput p;
    p.ChannelID = id;
    p.Reason = "取快照拉起直播流";
    if (auto played = core_->Play(conc::Context(), p); !played) return std::unexpected(played.error());
  }
  // Asked once more at once: the stream server itself waits a while for a frame.
  frame = brisal::GetIFrame(*addr, ch->GetStreamName(), UnixNow() - age);
  // Unlike in snapshot, a missing frame is an error here, and it carries the stream server's
  // reason.
  if (!frame) return std::unexpected(web::ErrBadRequest.With(frame.error()));
  return responseSnapshot(c, frameOf(frame), true, UnixNow());
}

void DeviceAPI::getSnapshot(http::Context& c) const {
  // Taken before parsing and before Play, so the capture time below doesn't shift with how long
  // those steps take.
  const auto arrival = Clock::now();
  deviceSnapshotInput in;
  std::optional<web::BindError> bad;
  // The size check comes first so that an oversized body is never parsed.
  if (web::JSONBodyTooLarge(c)) bad = web::BindError{std::nullopt, std::string(web::kBodyTooLarge)};
  else if (auto r = jsonx::Unmarshal(c.Body(), in); !r) bad = web::BindError{std::move(r.error()), {}};
  if (bad) return web::Fail(c, web::ErrBadRequest.With(web::HanddleJSONErr(bad).value_or("")));

  auto got = core_->GetChannelByBID(in.DeviceID, in.BID);
  if (!got) return web::Fail(c, got.error());
  if (!got->second)
    return web::Fail(c, web::ErrNotFound.Withf("deviceID[{}] bid[{}]", in.DeviceID, in.BID));
  // Refers into got, which must stay alive and unmoved until the handler ends.
  const media::Channel& ch = got->first;
  // ONVIF channels are answered with a file URL built from the channel id; no stream is started
  // for them.
  if (ch.Protocol == media::kProtocolONVIF)
    return web::Success(c, urlOutput{"http://127.0.0.1:10000/snapshot/" + ch.ID + ".jpeg"});

  media::Core::PlayInput p;
  p.ChannelID = ch.ID;
  p.Network = "WAN";
  p.Reason = "告警抓图拉起直播流";
  if (auto played = core_->Play(conc::Context(), p); !played) return web::Fail(c, played.error());
  // Works out as arrival plus 1.995 s, then cut to whole seconds by UnixOf: arrival at 100.000
  // gives 101, arrival at 100.005 gives 102.
  const auto capture = arrival - std::chrono::milliseconds(5) + std::chrono::seconds(2);
  auto addr = cmsGetSnapshot(ch, UnixOf(capture));
  if (!addr) {
    // A failure holds either an API error or a plain text; the API error wins when present.
    if (addr.error().api) return web::Fail(c, *addr.error().api);
    return web::Fail(c, addr.error().plain);
  }
  if (addr->empty()) slog::Info("接收到的快照内容为空", slog::String("deviceID", in.DeviceID));
  web::Success(c, urlOutput{*addr});
}

// Runs after Play has succeeded. Failures of the core or the store are passed on as API errors,
// while an empty picture or missing storage settings are reported as plain text.
std::expected<std::string, DeviceAPI::snapshotFailure> DeviceAPI::cmsGetSnapshot(const media::Channel& ch,
                                                                                  int64_t unixSec) const {
  // A short pause for the stream that was just asked for; a handler thread, not a loop.
  std::this_thread::sleep_for(kCapturePause);
  auto snap = core_->Snapshot(conc::Context(), ch.ID, unixSec);
  if (!snap) return std::unexpected(snapshotFailure{snap.error(), {}});
  if (snap->data.empty()) return std::unexpected(snapshotFailure{std::nullopt, "没有快照"});
  // Persistence may be null, so it is tested before the alarm settings are read through it.
  if (!uc_->Persistence) return std::unexpected(snapshotFailure{std::nullopt, "没有设置云存储"});
  auto alarm = uc_->Persistence->GBAlarm();
  if (!alarm) return std::unexpected(snapshotFailure{alarm.error(), {}});
  if (!alarm->Ext.Alarm.StorageID.empty() && !alarm->Ext.Alarm.StrategyID.empty()) return std::string();
  return std::unexpected(snapshotFailure{std::nullopt, "没有设置云存储"});
}

}  // namespace api
