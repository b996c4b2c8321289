// Notification bodies, the server identity record and the control API's shared request and
// reply records. Keys are matched without regard to case when a body is read (jsonx).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/stat_group.h"

namespace base {

// Leading part of the notification bodies below. Its keys are written straight into the enclosing
// object, so a key added here appears in each body that embeds it and must not clash with theirs.
struct EventCommonInfo {
  std::string ServerId;
  std::string ServerAddr;
  std::string AppName;     // omitted when empty
  std::string StreamName;  // omitted when empty
};

// Shared by the start and stop events of publishers, subscribers and pulls. A change of field or
// key here changes all six bodies at once.
struct SessionEventCommonInfo {
  // The member has the same name as its type, so the type is written with base:: in front;
  // unqualified, the name would change its meaning inside the class.
  base::EventCommonInfo EventCommonInfo;  // embedded
  std::string SessionId;
  std::string Protocol;
  std::string BaseType;
  std::string RemoteAddr;
  std::string Url;
  std::string UrlParam;
  bool HasInSession = false;
  bool HasOutSession = false;
  uint64_t ReadBytesSum = 0;
  uint64_t WroteBytesSum = 0;
};

// The six wrappers have identical JSON, and the body has no key that names the kind of event, so
// the C++ type is the only thing here that tells them apart. They are aggregates and can be built
// directly from the result of session2EventCommonInfo.
struct PubStartInfo { base::SessionEventCommonInfo SessionEventCommonInfo; };
struct PubStopInfo { base::SessionEventCommonInfo SessionEventCommonInfo; };
struct SubStartInfo { base::SessionEventCommonInfo SessionEventCommonInfo; };
struct SubStopInfo { base::SessionEventCommonInfo SessionEventCommonInfo; };
struct PullStartInfo { base::SessionEventCommonInfo SessionEventCommonInfo; };
struct PullStopInfo { base::SessionEventCommonInfo SessionEventCommonInfo; };

// Embeds only the common part, not the session part, so it has no protocol, URL or byte sums.
// FlashVer and TcUrl correspond to properties of the RTMP connect command.
struct RtmpConnectInfo {
  base::EventCommonInfo EventCommonInfo;  // embedded
  std::string SessionId;
  std::string RemoteAddr;
  std::string FlashVer;
  std::string TcUrl;
};

// One body serves both the opening and the closing of a segment, and Event tells which. No key is
// left out for being zero or empty, so a receiver has to look at Event before it relies on the
// other values.
struct HlsMakeTsInfo {
  base::EventCommonInfo EventCommonInfo;  // embedded
  std::string Event;  // "open" or "close"
  std::string Cwd;
  std::string TsFile;
  std::string LiveM3u8File;
  std::string RecordM3u8File;
  int64_t Id = 0;
  double Duration = 0;
};

// Same shape as HlsMakeTsInfo, plus InitFmp4File: fragmented MP4 segments can't be decoded without
// their initialization section, while TS segments have no such separate file.
struct HlsMakeFmp4Info {
  base::EventCommonInfo EventCommonInfo;  // embedded
  std::string Event;
  std::string Cwd;
  std::string Fmp4File;
  std::string LiveM3u8File;
  std::string RecordM3u8File;
  std::string InitFmp4File;
  int64_t Id = 0;
  double Duration = 0;
};

// The pointer is to const because the record is shared: whoever holds it may read it but must put
// a new one in place to change it. A null pointer is written as "stat":null and the key stays.
struct StatInfo {
  base::EventCommonInfo EventCommonInfo;  // embedded
  std::shared_ptr<const StatGroup> Stat;  // null when absent; shared with the latest-record map
};

// An empty Groups is written as null, not as an empty array, so a receiver must accept both null
// and a list.
struct UpdateInfo {
  base::EventCommonInfo EventCommonInfo;  // embedded
  std::vector<StatGroup> Groups;
};

// Follows UpdateInfo in writing an empty list as null.
struct FramesInfo {
  base::EventCommonInfo EventCommonInfo;  // embedded
  std::vector<RecordPerSec> FrameInfos;
};

// Seven strings in a row, which event_test.cc fills by position. Swapping two members would still
// compile and would put the values under the wrong keys.
struct MorvoInfo {
  std::string ServerId;
  std::string BinInfo;
  std::string MorvoVersion;
  std::string ApiVersion;
  std::string NotifyVersion;
  std::string WebUiVersion;
  std::string StartTime;
};

// A key missing from the request leaves the member at its default, so the handler can't tell a
// missing pull_timeout_ms from an explicit 0.
struct ApiCtrlStartRelayPullReq {
  std::string Url;
  std::string StreamName;
  int64_t PullTimeoutMs = 0;
  int64_t PullRetryNum = 0;
  int64_t AutoStopPullAfterNoOutMs = 0;
  int64_t RtspMode = 0;
  std::string DebugDumpPacket;
  std::string CMSURL;
};

// The two Is... members are integers, so a request sends 0 or 1 for them and not true or false.
// Port is a number here, while ApiCtrlStartPullRtpReq takes it as a string.
struct ApiCtrlStartRtpPubReq {
  std::string StreamName;
  int64_t Port = 0;
  int64_t TimeoutMs = 0;
  int64_t IsWaitKeyFrame = 0;
  std::string DebugDumpPacket;
  std::string Network;  // "UDP", "TCP" or "TCPA"
  int64_t IsTcpFlag = 0;
  std::string CMSURL;
};

// SessionId is read from the key "SessionId", unlike the other requests, which use "session_id";
// see the reflection entry below.
struct ApiCtrlStartRelayPushReq {
  std::string StreamName;
  std::string SessionId;
  std::string PushUrl;
  int64_t ReconInterval = 0;
};

// Both members stay empty when their keys are missing, and decoding alone doesn't report that.
struct ApiCtrlKickSessionReq {
  std::string StreamName;
  std::string SessionId;
};

// Takes a list, so one request can name several push sessions of a stream. With session_ids
// missing the list is empty.
struct ApiCtrlDelRelayPushReq {
  std::string StreamName;
  std::vector<std::string> SessionIds;
};

// Port is text: {"port":"30000"} is decoded, while {"port":30000} makes the whole decode fail.
struct ApiCtrlStartPullRtpReq {
  std::string StreamName;
  std::string Port;
  std::string IP;
};

// IsTCP is a real boolean here, unlike the integer IsTcpFlag of ApiCtrlStartRtpPubReq, so the two
// requests spell the same kind of choice differently in JSON.
struct RelayRTPInput {
  std::string StreamName;
  std::string TargetAddr;
  std::string CallID;
  bool IsTCP = false;
  std::string Network;
  int64_t TCPAPort = 0;
};

struct SettingsInput {
  std::string CMSURL;
};

// Head of each reply below. Its keys sit at the top level of the reply, beside "data" where there
// is one. Left untouched it is written as error_code 0 with an empty desp, so a handler has to set
// it to report an outcome.
struct ApiRespBasic {
  int64_t ErrorCode = 0;
  std::string Desp;
};

// Nested under "data", unlike the embedded basic part.
struct ApiCtrlStartRtpPubRespData {
  std::string StreamName;
  std::string SessionId;
  int64_t Port = 0;
};
// Data is held by value and its key has no omitempty, so a reply that reports an error still
// carries a data object with empty strings and port 0. Clients should look at error_code first.
struct ApiCtrlStartRtpPubResp {
  base::ApiRespBasic ApiRespBasic;  // embedded
  ApiCtrlStartRtpPubRespData Data;
};

// Has the stream and session ids of the RTP reply, but no port.
struct ApiCtrlStartRelayPullRespData {
  std::string StreamName;
  std::string SessionId;
};
struct ApiCtrlStartRelayPullResp {
  base::ApiRespBasic ApiRespBasic;  // embedded
  ApiCtrlStartRelayPullRespData Data;
};

// Only the session id is returned here, without the stream name.
struct ApiCtrlStopRelayPullRespData {
  std::string SessionId;
};
struct ApiCtrlStopRelayPullResp {
  base::ApiRespBasic ApiRespBasic;  // embedded
  ApiCtrlStopRelayPullRespData Data;
};

// These three replies have no data part; their JSON is just error_code and desp.
struct ApiCtrlStartRelayPushResp { base::ApiRespBasic ApiRespBasic; };
struct ApiCtrlKickSessionResp { base::ApiRespBasic ApiRespBasic; };
struct ApiCtrlDelRelayPushResp { base::ApiRespBasic ApiRespBasic; };

// The session part of an event; server id and address and the two stream flags are left
// for the manager and the notifier.
SessionEventCommonInfo session2EventCommonInfo(ISession& session);

}  // namespace base

// Registers a member under its own C++ name, made by #m, together with its JSON tag. Renaming a
// member leaves the wire key as it is, because the key comes from the tag.
#define VAZ_F(T, m, tags) OMB_FIELD(T, m, #m, tags)
// The empty name and tag mark a member as embedded: its keys are written into the parent object
// and read from it, with no nested object in between.
#define VAZ_EMBED(T, m) OMB_FIELD(T, m, "", "")

// The entries stand outside namespace base, so the types are written in full. A member added to a
// struct must be added to its list too, or it is neither written nor read. The list order is the
// key order in the output, which the tests compare as exact text.
OMB_REFLECT(base::EventCommonInfo, VAZ_F(base::EventCommonInfo, ServerId, R"(json:"server_id")"),
            VAZ_F(base::EventCommonInfo, ServerAddr, R"(json:"server_addr")"),
            VAZ_F(base::EventCommonInfo, AppName, R"(json:"app_name,omitempty")"),
            VAZ_F(base::EventCommonInfo, StreamName, R"(json:"stream_name,omitempty")"));
// The embedded part comes first, so server_id leads the object. has_in_session and the byte sums
// have no omitempty and are written even when false or 0.
OMB_REFLECT(base::SessionEventCommonInfo, VAZ_EMBED(base::SessionEventCommonInfo, EventCommonInfo),
            VAZ_F(base::SessionEventCommonInfo, SessionId, R"(json:"session_id")"),
            VAZ_F(base::SessionEventCommonInfo, Protocol, R"(json:"protocol")"),
            VAZ_F(base::SessionEventCommonInfo, BaseType, R"(json:"base_type")"),
            VAZ_F(base::SessionEventCommonInfo, RemoteAddr, R"(json:"remote_addr")"),
            VAZ_F(base::SessionEventCommonInfo, Url, R"(json:"url")"),
            VAZ_F(base::SessionEventCommonInfo, UrlParam, R"(json:"url_param")"),
            VAZ_F(base::SessionEventCommonInfo, HasInSession, R"(json:"has_in_session")"),
            VAZ_F(base::SessionEventCommonInfo, HasOutSession, R"(json:"has_out_session")"),
            VAZ_F(base::SessionEventCommonInfo, ReadBytesSum, R"(json:"read_bytes_sum")"),
            VAZ_F(base::SessionEventCommonInfo, WroteBytesSum, R"(json:"wrote_bytes_sum")"));
// Embedding goes two levels deep here: the wrapper takes in the session part, which takes in the
// common part, and server_id still ends up at the top level.
OMB_REFLECT(base::PubStartInfo, VAZ_EMBED(base::PubStartInfo, SessionEventCommonInfo));
OMB_REFLECT(base::PubStopInfo, VAZ_EMBED(base::PubStopInfo, SessionEventCommonInfo));
OMB_REFLECT(base::SubStartInfo, VAZ_EMBED(base::SubStartInfo, SessionEventCommonInfo));
OMB_REFLECT(base::SubStopInfo, VAZ_EMBED(base::SubStopInfo, SessionEventCommonInfo));
OMB_REFLECT(base::PullStartInfo, VAZ_EMBED(base::PullStartInfo, SessionEventCommonInfo));
OMB_REFLECT(base::PullStopInfo, VAZ_EMBED(base::PullStopInfo, SessionEventCommonInfo));
// flashVer and tcUrl keep the camel case of the RTMP command, while the other keys use
// underscores.
OMB_REFLECT(base::RtmpConnectInfo, VAZ_EMBED(base::RtmpConnectInfo, EventCommonInfo),
            VAZ_F(base::RtmpConnectInfo, SessionId, R"(json:"session_id")"),
            VAZ_F(base::RtmpConnectInfo, RemoteAddr, R"(json:"remote_addr")"),
            VAZ_F(base::RtmpConnectInfo, FlashVer, R"(json:"flashVer")"),
            VAZ_F(base::RtmpConnectInfo, TcUrl, R"(json:"tcUrl")"));
OMB_REFLECT(base::HlsMakeTsInfo, VAZ_EMBED(base::HlsMakeTsInfo, EventCommonInfo),
            VAZ_F(base::HlsMakeTsInfo, Event, R"(json:"event")"), VAZ_F(base::HlsMakeTsInfo, Cwd, R"(json:"cwd")"),
            VAZ_F(base::HlsMakeTsInfo, TsFile, R"(json:"ts_file")"),
            VAZ_F(base::HlsMakeTsInfo, LiveM3u8File, R"(json:"live_m3u8_file")"),
            VAZ_F(base::HlsMakeTsInfo, RecordM3u8File, R"(json:"record_m3u8_file")"),
            VAZ_F(base::HlsMakeTsInfo, Id, R"(json:"id")"), VAZ_F(base::HlsMakeTsInfo, Duration, R"(json:"duration")"));
OMB_REFLECT(base::HlsMakeFmp4Info, VAZ_EMBED(base::HlsMakeFmp4Info, EventCommonInfo),
            VAZ_F(base::HlsMakeFmp4Info, Event, R"(json:"event")"),
            VAZ_F(base::HlsMakeFmp4Info, Cwd, R"(json:"cwd")"),
            VAZ_F(base::HlsMakeFmp4Info, Fmp4File, R"(json:"fmp4_file")"),
            VAZ_F(base::HlsMakeFmp4Info, LiveM3u8File, R"(json:"live_m3u8_file")"),
            VAZ_F(base::HlsMakeFmp4Info, RecordM3u8File, R"(json:"record_m3u8_file")"),
            VAZ_F(base::HlsMakeFmp4Info, InitFmp4File, R"(json:"init_fmp4_file")"),
            VAZ_F(base::HlsMakeFmp4Info, Id, R"(json:"id")"),
            VAZ_F(base::HlsMakeFmp4Info, Duration, R"(json:"duration")"));
// Without omitempty, so a missing record shows as an explicit null.
OMB_REFLECT(base::StatInfo, VAZ_EMBED(base::StatInfo, EventCommonInfo), VAZ_F(base::StatInfo, Stat, R"(json:"stat")"));
OMB_REFLECT(base::UpdateInfo, VAZ_EMBED(base::UpdateInfo, EventCommonInfo),
            VAZ_F(base::UpdateInfo, Groups, R"(json:"groups")"));
OMB_REFLECT(base::FramesInfo, VAZ_EMBED(base::FramesInfo, EventCommonInfo),
            VAZ_F(base::FramesInfo, FrameInfos, R"(json:"frame_infos")"));
// The keys don't all follow the member names: MorvoVersion is written as "version", and
// WebUiVersion keeps its capitals. Receivers depend on these exact spellings.
OMB_REFLECT(base::MorvoInfo, VAZ_F(base::MorvoInfo, ServerId, R"(json:"server_id")"),
            VAZ_F(base::MorvoInfo, BinInfo, R"(json:"bin_info")"),
            VAZ_F(base::MorvoInfo, MorvoVersion, R"(json:"version")"),
            VAZ_F(base::MorvoInfo, ApiVersion, R"(json:"api_version")"),
            VAZ_F(base::MorvoInfo, NotifyVersion, R"(json:"notify_version")"),
            VAZ_F(base::MorvoInfo, WebUiVersion, R"(json:"WebUiVersion")"),
            VAZ_F(base::MorvoInfo, StartTime, R"(json:"start_time")"));
OMB_REFLECT(base::ApiCtrlStartRelayPullReq, VAZ_F(base::ApiCtrlStartRelayPullReq, Url, R"(json:"url")"),
            VAZ_F(base::ApiCtrlStartRelayPullReq, StreamName, R"(json:"stream_name")"),
            VAZ_F(base::ApiCtrlStartRelayPullReq, PullTimeoutMs, R"(json:"pull_timeout_ms")"),
            VAZ_F(base::ApiCtrlStartRelayPullReq, PullRetryNum, R"(json:"pull_retry_num")"),
            VAZ_F(base::ApiCtrlStartRelayPullReq, AutoStopPullAfterNoOutMs, R"(json:"auto_stop_pull_after_no_out_ms")"),
            VAZ_F(base::ApiCtrlStartRelayPullReq, RtspMode, R"(json:"rtsp_mode")"),
            VAZ_F(base::ApiCtrlStartRelayPullReq, DebugDumpPacket, R"(json:"debug_dump_packet")"),
            VAZ_F(base::ApiCtrlStartRelayPullReq, CMSURL, R"(json:"cms_url")"));
// The key is_tcp_flag belongs to an integer member; RelayRTPInput uses is_tcp for a boolean.
OMB_REFLECT(base::ApiCtrlStartRtpPubReq, VAZ_F(base::ApiCtrlStartRtpPubReq, StreamName, R"(json:"stream_name")"),
            VAZ_F(base::ApiCtrlStartRtpPubReq, Port, R"(json:"port")"),
            VAZ_F(base::ApiCtrlStartRtpPubReq, TimeoutMs, R"(json:"timeout_ms")"),
            VAZ_F(base::ApiCtrlStartRtpPubReq, IsWaitKeyFrame, R"(json:"is_wait_key_frame")"),
            VAZ_F(base::ApiCtrlStartRtpPubReq, DebugDumpPacket, R"(json:"debug_dump_packet")"),
            VAZ_F(base::ApiCtrlStartRtpPubReq, Network, R"(json:"network")"),
            VAZ_F(base::ApiCtrlStartRtpPubReq, IsTcpFlag, R"(json:"is_tcp_flag")"),
            VAZ_F(base::ApiCtrlStartRtpPubReq, CMSURL, R"(json:"cms_url")"));
// Matching ignores case but not underscores: "sessionid" fills SessionId, while "session_id" is
// passed over and leaves it empty.
OMB_REFLECT(base::ApiCtrlStartRelayPushReq, VAZ_F(base::ApiCtrlStartRelayPushReq, StreamName, R"(json:"stream_name")"),
            VAZ_F(base::ApiCtrlStartRelayPushReq, SessionId, R"(json:"SessionId")"),
            VAZ_F(base::ApiCtrlStartRelayPushReq, PushUrl, R"(json:"push_url")"),
            VAZ_F(base::ApiCtrlStartRelayPushReq, ReconInterval, R"(json:"recon_interval")"));
OMB_REFLECT(base::ApiCtrlKickSessionReq, VAZ_F(base::ApiCtrlKickSessionReq, StreamName, R"(json:"stream_name")"),
            VAZ_F(base::ApiCtrlKickSessionReq, SessionId, R"(json:"session_id")"));
OMB_REFLECT(base::ApiCtrlDelRelayPushReq, VAZ_F(base::ApiCtrlDelRelayPushReq, StreamName, R"(json:"stream_name")"),
            VAZ_F(base::ApiCtrlDelRelayPushReq, SessionIds, R"(json:"session_ids")"));
OMB_REFLECT(base::ApiCtrlStartPullRtpReq, VAZ_F(base::ApiCtrlStartPullRtpReq, StreamName, R"(json:"stream_name")"),
            VAZ_F(base::ApiCtrlStartPullRtpReq, Port, R"(json:"port")"),
            VAZ_F(base::ApiCtrlStartPullRtpReq, IP, R"(json:"ip")"));
OMB_REFLECT(base::RelayRTPInput, VAZ_F(base::RelayRTPInput, StreamName, R"(json:"stream_name")"),
            VAZ_F(base::RelayRTPInput, TargetAddr, R"(json:"target_addr")"),
            VAZ_F(base::RelayRTPInput, CallID, R"(json:"call_id")"),
            VAZ_F(base::RelayRTPInput, IsTCP, R"(json:"is_tcp")"),
            VAZ_F(base::RelayRTPInput, Network, R"(json:"network")"),
            VAZ_F(base::RelayRTPInput, TCPAPort, R"(json:"tcpa_port")"));
OMB_REFLECT(base::SettingsInput, VAZ_F(base::SettingsInput, CMSURL, R"(json:"cms_url")"));
// The description goes out under the short key "desp", as the member is spelled.
OMB_REFLECT(base::ApiRespBasic, VAZ_F(base::ApiRespBasic, ErrorCode, R"(json:"error_code")"),
            VAZ_F(base::ApiRespBasic, Desp, R"(json:"desp")"));
OMB_REFLECT(base::ApiCtrlStartRtpPubRespData,
            VAZ_F(base::ApiCtrlStartRtpPubRespData, StreamName, R"(json:"stream_name")"),
            VAZ_F(base::ApiCtrlStartRtpPubRespData, SessionId, R"(json:"session_id")"),
            VAZ_F(base::ApiCtrlStartRtpPubRespData, Port, R"(json:"port")"));
// The basic part is embedded and Data is a named field, which gives
// {"error_code":..,"desp":..,"data":{..}}.
OMB_REFLECT(base::ApiCtrlStartRtpPubResp, VAZ_EMBED(base::ApiCtrlStartRtpPubResp, ApiRespBasic),
            VAZ_F(base::ApiCtrlStartRtpPubResp, Data, R"(json:"data")"));
OMB_REFLECT(base::ApiCtrlStartRelayPullRespData,
            VAZ_F(base::ApiCtrlStartRelayPullRespData, StreamName, R"(json:"stream_name")"),
            VAZ_F(base::ApiCtrlStartRelayPullRespData, SessionId, R"(json:"session_id")"));
OMB_REFLECT(base::ApiCtrlStartRelayPullResp, VAZ_EMBED(base::ApiCtrlStartRelayPullResp, ApiRespBasic),
            VAZ_F(base::ApiCtrlStartRelayPullResp, Data, R"(json:"data")"));
OMB_REFLECT(base::ApiCtrlStopRelayPullRespData,
            VAZ_F(base::ApiCtrlStopRelayPullRespData, SessionId, R"(json:"session_id")"));
OMB_REFLECT(base::ApiCtrlStopRelayPullResp, VAZ_EMBED(base::ApiCtrlStopRelayPullResp, ApiRespBasic),
            VAZ_F(base::ApiCtrlStopRelayPullResp, Data, R"(json:"data")"));
OMB_REFLECT(base::ApiCtrlStartRelayPushResp, VAZ_EMBED(base::ApiCtrlStartRelayPushResp, ApiRespBasic));
OMB_REFLECT(base::ApiCtrlKickSessionResp, VAZ_EMBED(base::ApiCtrlKickSessionResp, ApiRespBasic));
OMB_REFLECT(base::ApiCtrlDelRelayPushResp, VAZ_EMBED(base::ApiCtrlDelRelayPushResp, ApiRespBasic));

#undef VAZ_F
#undef VAZ_EMBED
