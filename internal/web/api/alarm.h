// The alarm and dictionary cores as the HTTP API core builds and serves them: their providers,
// the snapshot callback that takes an alarm's key frame, the sender check of the public
// notification route and the registration of their routes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/conf/conf.h"
#include "internal/web/api/usecase.h"
#include "lib/plugin/core/alarm/core.h"
#include "lib/plugin/core/dict/dict.h"
#include "platform/http/router.h"

namespace finder {
class Engine;
}

namespace api {

// What the snapshot callback needs; each step's failure ends the call.
struct AlarmIFrameDeps {
  std::function<std::expected<std::string, std::string>()> vazAddr;  // the chosen stream server's "lan:port"
  std::function<std::expected<void, std::string>(const std::string& channelKey)> play;
  // The raw key frame of the stream at the Unix second.
  std::function<std::expected<std::string, std::string>(const std::string& addr, const std::string& stream,
                                                        int64_t unixSec)>
      keyFrame;
  std::function<std::expected<std::string, std::string>(std::string_view frame)> toJpeg;
  std::shared_ptr<finder::Engine> files;  // the alarm folder
};

// The snapshot callback: plays the channel, fetches its key frame as JPEG and writes it as
// snaps/<yyyymmdd>/<device id>/<channel key>/<alarm id>.jpg.kf below the alarm folder;
// returns "alarm/" and that path. Ids that are no plain names take no snapshot.
alarmcore::SnapshotFunc AlarmIFrame(AlarmIFrameDeps deps);
// The steps over the stream-server selection, the device core and ffmpeg.
AlarmIFrameDeps DefaultIFrameDeps(Usecase& uc, std::shared_ptr<finder::Engine> files);

// The alarm provider: the tables when this start migrates, the cron task "CleanAlarm", the
// alarm folder "temporary/alarm" of the working folder (21 days) and the core.
std::expected<alarmcore::Core, std::string> NewAlarmCore(Usecase& uc);
// The dictionary provider: the tables and the seeds when this start migrates, and the core.
std::expected<dict::Core, std::string> NewDictCore(Usecase& uc);

// POST /alarms/notify takes alarms only from the stream servers' addresses and loopback, the
// addresses and networks of Server.AlarmSenders, or a request whose header X-Alarm-Secret
// carries Server.AlarmSecret (when set). Others are answered 403.
inline constexpr std::string_view kAlarmSecretHeader = "X-Alarm-Secret";
http::HandlerFunc AlarmSenderCheck(const conf::Bootstrap* bc, lookupd::Core servers);

// The dictionary routes, POST /alarms/notify and the alarm routes, for the cores that are set.
void registerAlarm(http::RouterGroup& r, Usecase& uc, const http::HandlerFunc& auth);

}  // namespace api
