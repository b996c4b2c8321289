// The stream server's notifications to the application: the periodic report of each stream
// (POST /vaz/groups) keeps the stream's bridge informed and switches recording to match the
// channel's plan; the start of a player (POST /fenwo/subscription/notify) checks its play
// token and kicks it when the token does not hold. Only loopback and the configured stream
// servers' LAN addresses may post them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/conf/conf.h"
#include "internal/core/lookupd/core.h"
#include "lib/pkg/fn/reflect.h"
#include "pkg/brisal/api.h"
#include "platform/http/router.h"

namespace media {
class Liver;
}

namespace api {

// The parts of the report that are read.
struct NotifyStatGroup {
  std::string StreamName;
  brisal::StatPub Pub;
  std::vector<brisal::StatSub> Subs;
  std::int64_t IdleStartAt = 0;
  bool RecordPlanEnabled = false;  // the stream server records the stream now
  brisal::StatPull Pull;
};

struct UpdateSingleInput {
  std::string ServerID, ServerAddr;  // ServerAddr: host:port of the reporting server's control API
  NotifyStatGroup Stat;
};

struct FenwoSubscriptionNotifyInput {
  std::string ServerAddr, ServerID, SessionID, Protocol, BaseType;
  std::string RemotetAddr;  // the player's address
  std::string URL, AppName, StreamName;
  std::string URLParam;  // the query part of the player's address
  bool HasInSession = false, HasOutSession = false;
  std::int64_t ReadBytesSum = 0, WroteBytesSum = 0;
};

// What starting a channel's live stream for a player asks of the device core.
struct NotifyPlay {
  std::string ChannelID;
  std::string Network = "WAN";
  std::int64_t ActiveSeconds = 60;
  std::string Reason = "访问流地址拉起直播流";
};

// What the two handlers need of the rest of the application; every member may be null
// except conf (a null one is a missing bridge, an unknown channel, never recording).
struct NotifyDeps {
  // The live capability of a protocol's bridge; null when it has none.
  std::function<media::Liver*(const std::string& protocol)> liver;
  // The channel id of (device id, channel's device-side id).
  std::function<std::optional<std::string>(const std::string& device, const std::string& bid)> channelIDByBID;
  // Whether the channel's recording plan records now.
  std::function<bool(const std::string& channelID)> isRecording;
  // Starts the channel's live stream; returns at once (the result is not awaited).
  std::function<void(const NotifyPlay& in)> play;
  // The stream-server calls; null: brisal::RecordNotify and brisal::SubscriptionNotify.
  std::function<brisal::Result<void>(const std::string& addr, const std::string& stream, bool on)> recordNotify;
  std::function<brisal::Result<void>(const std::string& addr, const std::string& stream,
                                     const std::string& sessionID)>
      subscriptionNotify;
  const conf::Bootstrap* conf = nullptr;  // live; the switches are read at each call
  // The configured stream servers: who may post, and where calls back to a server go.
  lookupd::Core servers;
};

// The protocol of a stream by its name alone ("U", "PULL", "PUSH", "UNKNOW", "DAHUA", "HIKSDK",
// "ONVIF", "GB28181").
std::string StreamProtocol(std::string_view streamName);

// True for loopback (127.0.0.0/8, ::1, also v4-mapped) and the LAN address of a configured
// stream server.
bool NotifySenderAllowed(std::string_view remoteIP, const lookupd::Servers& servers);
// The same over the published list of servers (none when the core is empty).
bool NotifySenderAllowed(std::string_view remoteIP, const lookupd::Core& servers);

// The first value of key in a URL query; an error for a broken percent escape or a ";".
std::expected<std::optional<std::string>, std::string> StrictQueryValue(std::string_view rawQuery,
                                                                         std::string_view key);

// POST /vaz/groups and POST /fenwo/subscription/notify (public routes).
void RegisterVazNotify(http::RouterGroup& r, NotifyDeps deps);

}  // namespace api

OMB_REFLECT(api::NotifyStatGroup, OMB_FIELD(api::NotifyStatGroup, StreamName, "StreamName", R"(json:"stream_name")"),
            OMB_FIELD(api::NotifyStatGroup, Pub, "StatPub", R"(json:"pub")"),
            OMB_FIELD(api::NotifyStatGroup, Subs, "StatSubs", R"(json:"subs")"),
            OMB_FIELD(api::NotifyStatGroup, IdleStartAt, "IdleStartAt", R"(json:"idle_start_at")"),
            OMB_FIELD(api::NotifyStatGroup, RecordPlanEnabled, "RecordPlanEnabled", R"(json:"record_plan_enabled")"),
            OMB_FIELD(api::NotifyStatGroup, Pull, "StatPull", R"(json:"pull")"));
OMB_REFLECT(api::UpdateSingleInput, OMB_FIELD(api::UpdateSingleInput, ServerID, "ServerID", R"(json:"server_id")"),
            OMB_FIELD(api::UpdateSingleInput, ServerAddr, "ServerAddr", R"(json:"server_addr")"),
            OMB_FIELD(api::UpdateSingleInput, Stat, "Stat", R"(json:"stat")"));
OMB_REFLECT(api::FenwoSubscriptionNotifyInput,
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, ServerAddr, "ServerAddr", R"(json:"server_addr")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, ServerID, "ServerID", R"(json:"server_id")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, SessionID, "SessionID", R"(json:"session_id")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, Protocol, "Protocol", R"(json:"protocol")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, BaseType, "BaseType", R"(json:"base_type")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, RemotetAddr, "RemotetAddr", R"(json:"remotet_addr")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, URL, "URL", R"(json:"url")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, AppName, "AppName", R"(json:"app_name")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, StreamName, "StreamName", R"(json:"stream_name")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, URLParam, "URLParam", R"(json:"url_param")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, HasInSession, "HasInSession", R"(json:"has_in_session")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, HasOutSession, "HasOutSession", R"(json:"has_out_session")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, ReadBytesSum, "ReadBytesSum", R"(json:"read_bytes_sum")"),
            OMB_FIELD(api::FenwoSubscriptionNotifyInput, WroteBytesSum, "WroteBytesSum", R"(json:"wrote_bytes_sum")"));
