// GB28181 record downloads, their stop and the speed of a running record playback.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/web/api/device/device_api.h"
#include "internal/web/api/device/events.h"
#include "internal/web/api/device/sockets.h"
#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/pkg/conc/context.h"
#include "lib/pkg/sse/sse.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/response.h"

namespace api {
namespace {

// Starts and stops downloads of recorded GB28181 spans and steers a playback that is already
// running. Both download handlers pass through ChannelStep, which binds the same query and builds
// the same name from it. That name is the key of the task in core_->Rd, the name of the event
// stream and the file name in the returned link, so a stop reaches its task only when channel,
// start and end match the ones it was started with. Playback control stands apart and finds its
// target by channel and SSRC.
constexpr auto kDownloadLimit = std::chrono::hours(1);

struct gbDownloadOutput {
  std::string ChannelID, EventURL;
};
struct gbDownloadStopOutput {
  std::string DownloadURL;
};
struct playbackControlInput {
  std::string Cmd;
  float Scale = 0;
  std::string SSRC;
  std::int64_t Position = 0;  // seconds from the span's start, for "seek"
};
struct playbackControlOutput {
  std::string ChannelID;
  float Scale = 0;
  std::string Cmd;
};

gosip::Time FromMilli(std::int64_t ms) { return gosip::Time(std::chrono::milliseconds(ms)); }

// The download of a span: "<channel key>_<start>_<end>.mp4", the times as 14 local digits.
std::string DownloadName(const media::Channel& ch, std::int64_t start, std::int64_t end) {
  // A span of channel 34020000001310000001 from 08:00:00 to 08:10:00 on 1 December 2026 becomes
  // 34020000001310000001_20261201080000_20261201081000.mp4. The digits end at seconds, so spans
  // that differ only in milliseconds share a name.
  return ch.GetID() + "_" + gosip::Stamp14(FromMilli(start)) + "_" + gosip::Stamp14(FromMilli(end)) + ".mp4";
}

}  // namespace
}  // namespace api

OMB_REFLECT(api::gbDownloadOutput, OMB_FIELD(api::gbDownloadOutput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(api::gbDownloadOutput, EventURL, "EventURL", R"(json:"event_url")"));
OMB_REFLECT(api::gbDownloadStopOutput,
            OMB_FIELD(api::gbDownloadStopOutput, DownloadURL, "DownloadURL", R"(json:"download_url")"));
OMB_REFLECT(api::playbackControlInput, OMB_FIELD(api::playbackControlInput, Cmd, "Cmd", R"(json:"cmd")"),
            OMB_FIELD(api::playbackControlInput, Scale, "Scale", R"(json:"scale")"),
            OMB_FIELD(api::playbackControlInput, SSRC, "SSRC", R"(json:"ssrc")"),
            OMB_FIELD(api::playbackControlInput, Position, "Position", R"(json:"position")"));
OMB_REFLECT(api::playbackControlOutput,
            OMB_FIELD(api::playbackControlOutput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(api::playbackControlOutput, Scale, "Scale", R"(json:"scale")"),
            OMB_FIELD(api::playbackControlOutput, Cmd, "Cmd", R"(json:"cmd")"));

namespace api {
namespace {

// Binds the query and loads its channel; the download name of the span.
struct DownloadTarget {
  media::FindRecordTimelineInput in;
  std::string name;
};
std::expected<DownloadTarget, web::Error> ChannelStep(const http::Context& c, media::Core& core) {
  DownloadTarget t;
  if (auto e = web::form::Bind(c.Queries(), t.in))
    return std::unexpected(web::ErrBadRequest.With(web::HanddleJSONErr(web::BindError{std::nullopt, std::move(*e)}).value_or("")));
  auto ch = core.GetChannel(t.in.ChannelID);
  if (!ch) return std::unexpected(ch.error());
  // The lookup can fail in two ways: an error from the core, or a false second when it worked but
  // found no such channel.
  if (!ch->second) return std::unexpected(web::ErrBadRequest.Msg("通道不存在"));
  t.name = DownloadName(ch->first, t.in.Start, t.in.End);
  return t;
}

}  // namespace

void DeviceAPI::gbDownload(http::Context& c) const {
  auto t = ChannelStep(c, *core_);
  if (!t) return web::Fail(c, t.error());
  // The context starts from Background and not from the request, because the task goes on after
  // the reply; it ends by cancel or after an hour.
  auto [ctx, cancel] = conc::WithTimeout(conc::Background(), kDownloadLimit);
  // The name is taken before the download starts, so a second request for the same span is refused
  // while the first holds it. The registry gets cancel with the name; on a refusal it has not
  // taken it, so it is called here.
  if (auto added = core_->Rd->Add(t->name, cancel); !added) {
    cancel();
    return web::Fail(c, web::ErrBadRequest.Msg(added.error()));
  }
  std::shared_ptr<sse::Server> events = uc_->Sse;
  if (events) events->CreateStream(t->name);
  // Stream and name are captured by value, since progress can still arrive after this handler has
  // returned and t is gone.
  auto progress = [events, name = t->name](std::int64_t total, std::int64_t current, const std::string& id,
                                           const std::string& err) {
    if (!events) return;
    nlohmann::ordered_json j;
    j["total"] = total;
    j["current"] = current;
    j["err"] = err;
    events->Publish(name, sse::Event{id, j.dump(), ""});
  };
  if (auto st = core_->GBPlaybackDownload(ctx, t->name, t->in.ChannelID, t->in.Start, t->in.End, t->in.SSRC,
                                          std::move(progress));
      !st) {
    // Nothing runs under the name: it is freed at once rather than refusing the span until a stop.
    core_->Rd->Del(t->name);
    return web::Fail(c, st.error());
  }
  web::Success(c, gbDownloadOutput{t->in.ChannelID, EventURL(c, uc_->Conf, LinkBase(c), t->name)});
}

void DeviceAPI::gbDownloadStop(http::Context& c) const {
  auto t = ChannelStep(c, *core_);
  if (!t) return web::Fail(c, t.error());
  // The result is not looked at: the link is answered whether or not a task was running under the
  // name.
  core_->Rd->Del(t->name);
  web::Success(c, gbDownloadStopOutput{LinkBase(c) + "/gbrecords/" + t->name});
}

void DeviceAPI::playbackControl(http::Context& c) const {
  const std::string channelID(c.Param("id"));
  playbackControlInput in;
  std::optional<web::BindError> bad;
  if (web::JSONBodyTooLarge(c))
    bad = web::BindError{std::nullopt, std::string(web::kBodyTooLarge)};
  else if (auto r = jsonx::Unmarshal(c.Body(), in); !r)
    bad = web::BindError{std::move(r.error()), {}};
  if (bad) return web::Fail(c, web::ErrBadRequest.With(web::HanddleJSONErr(bad).value_or("")));
  // The dashes are dropped before the device is asked, so "01-23-45" is sent as "012345".
  in.SSRC.erase(std::remove(in.SSRC.begin(), in.SSRC.end(), '-'), in.SSRC.end());
  // Written as a negated comparison so that NaN is refused along with zero and negatives. A
  // missing scale stays 0 and fails too, even for pause, resume and seek, which do not pass it on.
  if (!(in.Scale > 0) || in.Cmd.empty()) return web::Fail(c, web::ErrBadRequest.Msg("scale 或 cmd 不能为空"));
  std::string cmd = in.Cmd;
  // Only the copy is lowered, so "PAUSE" matches while the reply echoes the command as sent. The
  // cast matters because tolower is undefined for negative char values.
  for (auto& ch : cmd) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Pause, resume and seek reach the device as such; any other command sets the speed.
  auto st = cmd == "pause" || cmd == "resume" || cmd == "seek"
                ? core_->PlaybackSteer(conc::Context(), channelID, in.SSRC, cmd, in.Position)
                : core_->PlaybackControl(conc::Context(), channelID, in.SSRC, in.Scale);
  if (!st) return web::Fail(c, st.error());
  web::Success(c, playbackControlOutput{channelID, in.Scale, in.Cmd});
}

}  // namespace api
