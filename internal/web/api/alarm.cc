#include "internal/web/api/alarm.h"
#include "lib/pkg/web/access.h"

#include <openssl/crypto.h>

#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/core/media/core.h"
#include "internal/web/api/device/device_api.h"
#include "internal/web/api/vaz_notify.h"
#include "lib/crontab/crontab.h"
#include "lib/pkg/conc/context.h"
#include "lib/pkg/ffworker/ffworker.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"
#include "lib/plugin/core/alarm/store/alarmdb/db.h"
#include "lib/plugin/core/dict/store/dictdb/db.h"
#include "lib/plugin/plugin/alarm.h"
#include "lib/plugin/plugin/dict.h"
#include "pkg/brisal/api.h"
#include "platform/http/client_ip.h"

namespace api {
namespace {

constexpr auto kAlarmFilesExpiry = std::chrono::hours(24 * 21);
constexpr auto kJpegWait = std::chrono::seconds(15);
constexpr std::size_t kJpegSlots = 2;

// The local day as eight digits.
std::string Day(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool SameSecret(std::string_view got, std::string_view want) {
  return !want.empty() && got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

alarmcore::SnapshotFunc AlarmIFrame(AlarmIFrameDeps deps) {
  return [deps = std::move(deps)](const alarmcore::Alarm& a) -> std::expected<std::string, std::string> {
    // The ids become folder and file names: only plain names may.
    if (!ValidID(a.DeviceID) || !ValidID(a.ChannelID) || !ValidID(a.model.id))
      return std::unexpected(fmt::format("unsafe ids device[{}] channel[{}]", a.DeviceID, a.ChannelID));
    auto addr = deps.vazAddr();
    if (!addr) return std::unexpected(addr.error());
    if (auto played = deps.play(a.ChannelID); !played) return std::unexpected(played.error());
    const std::time_t now = std::time(nullptr);
    auto frame = deps.keyFrame(*addr, a.ChannelID, now);
    if (!frame) return std::unexpected(frame.error());
    auto jpeg = deps.toJpeg(*frame);
    if (!jpeg) return std::unexpected(jpeg.error());
    slog::Debug("获取关键帧成功", slog::String("channel_id", a.ChannelID), slog::Int("time", now),
                slog::Int("data", static_cast<int64_t>(jpeg->size())));
    const std::string dir = "snaps/" + Day(now) + "/" + a.DeviceID + "/" + a.ChannelID;
    const std::string name = dir + "/" + a.model.id + ".jpg.kf";
    deps.files->MkdirAll(dir);
    if (auto w = deps.files->WriteFile(name, *jpeg); !w) return std::unexpected(w.error());
    return "alarm/" + name;
  };
}

AlarmIFrameDeps DefaultIFrameDeps(Usecase& uc, std::shared_ptr<finder::Engine> files) {
  AlarmIFrameDeps d;
  d.files = std::move(files);
  d.vazAddr = [lookup = uc.Lookupd]() -> std::expected<std::string, std::string> {
    if (!lookup) return std::unexpected(std::string("没有可用流媒体"));
    auto v = lookup.BestVAZ();
    if (!v) return std::unexpected(v.error());
    return v->GetLocalVAZAddr();
  };
  d.play = [device = uc.Device](const std::string& key) -> std::expected<void, std::string> {
    if (!device) return std::unexpected(std::string("no device core"));
    media::Core::PlayInput in;
    in.ChannelID = key;
    in.Network = "LAN";
    in.ActiveSecond = 10;
    in.Reason = "报警预案拉起直播";
    if (auto r = device->Play(conc::Context(), in); !r) return std::unexpected(r.error().Text());
    return {};
  };
  d.keyFrame = [](const std::string& addr, const std::string& stream,
                  int64_t at) -> std::expected<std::string, std::string> {
    auto f = brisal::GetIFrame(addr, stream, at);
    if (!f) return std::unexpected(f.error());
    return std::string(f->begin(), f->end());
  };
  std::shared_ptr<ffworker::Engine> ffmpeg = ffworker::NewEngine(kJpegSlots);
  d.toJpeg = [ffmpeg](std::string_view frame) {
    auto [ctx, cancel] = conc::WithTimeout(conc::Background(), kJpegWait);
    auto out = ffmpeg->KeyFrameToJpeg(ctx, frame);
    cancel();
    return out;
  };
  return d;
}

std::expected<alarmcore::Core, std::string> NewAlarmCore(Usecase& uc) {
  auto store = std::make_shared<alarmdb::DB>(uc.DB);
  if (auto st = store->AutoMerge(uc.AutoMigrate); !st) return std::unexpected(st.error().message());
  crontab::Register("CleanAlarm", [store](const std::string&, std::chrono::nanoseconds expired)
                                      -> std::expected<void, std::string> {
    if (auto st = store->CleanAlarm(expired); !st) return std::unexpected(st.error().message());
    return {};
  });
  std::error_code ec;
  auto wd = std::filesystem::current_path(ec);
  auto files = finder::NewEngine(ec ? std::string("temporary/alarm") : (wd / "temporary" / "alarm").string(),
                                 kAlarmFilesExpiry);
  return alarmcore::NewCore(store, slog::Default(), files, AlarmIFrame(DefaultIFrameDeps(uc, files)));
}

std::expected<dict::Core, std::string> NewDictCore(Usecase& uc) {
  auto store = std::make_shared<dictdb::DB>(uc.DB);
  if (auto st = store->AutoMerge(uc.AutoMigrate); !st) return std::unexpected(st.error().message());
  if (uc.AutoMigrate) dictdb::Seed(*store, uc.Log);
  return dict::Core(store, store, uc.Log);
}

http::HandlerFunc AlarmSenderCheck(const conf::Bootstrap* bc, lookupd::Core servers) {
  return [bc, servers](http::Context& c) {
    static const conf::Bootstrap kNone{};
    const conf::Bootstrap& conf = bc ? *bc : kNone;
    // Behind a trusted proxy the client it names is judged, not the proxy.
    const std::string from = c.ClientIP();
    if (NotifySenderAllowed(from, servers)) return;
    if (!conf.Server.AlarmSenders.empty() && http::TrustedProxies::Parse(conf.Server.AlarmSenders).Contains(from))
      return;
    if (SameSecret(c.GetHeader(kAlarmSecretHeader), conf.Server.AlarmSecret)) return;
    slog::Warn("alarm notification refused", slog::String("remote", from), slog::String("path", c.Path()));
    c.AbortWithStatusJSON(403, nlohmann::json{{"msg", "forbidden"}});
  };
}

void registerAlarm(http::RouterGroup& r, Usecase& uc, const http::HandlerFunc& auth) {
  if (uc.Dict) plugin::RegisterDict(r, uc.Dict, {auth});
  if (!uc.Alarm) return;
  auto api = std::make_shared<const plugin::alaramAPI>(uc.Alarm);
  r.POST("/alarms/notify", web::Public(), AlarmSenderCheck(uc.Conf, uc.Lookupd), [api](http::Context& c) { api->push(c); });
  plugin::RegisterAlarm(r, uc.Alarm, {auth});
}

}  // namespace api
