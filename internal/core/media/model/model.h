// The device core's rows (devices, channels, device logs, the channel grouping tree, group
// shares, per-user channel grants), the JSON documents stored inside them, the list inputs of
// the core and the common decoding form of the bridges' live streams.
//
// Two JSON forms: jsonx::Marshal(rec) is the API form (device password and the credentials of
// its pull address masked, channel account left out); MarshalBinary is the in-process cache
// form and keeps every real value. Never hand MarshalBinary's text to a client or a log.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/orm/value.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/pager.h"
#include "lib/pkg/web/time_codec.h"

namespace media {

// What the API shows instead of a stored password: "******" when one is set, "" when none.
inline constexpr std::string_view kPasswordMask = "******";
std::string MaskedPassword(std::string_view password);
// The address with the password of its user information masked ("rtsp://u:******@h/p");
// an address without a password comes back unchanged.
std::string MaskURLCredentials(std::string_view url);

// A boolean word as query strings carry it: "1", "t", "T", "TRUE", "true", "True" are true,
// every other text is false.
bool ParseBoolWord(std::string_view s);

// ---------- JSON documents stored in jsonb columns ----------

// Column "ability": every key always written; NULL reads as all false.
struct Ability {
  bool PTZ = false, WIFI = false, OTA = false, CloudBroadcast = false, AI = false, GAT1400 = false, Talk = false;

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// Column "ext" of a device.
struct DeviceExt {
  std::string LanIP{}, WanIP{}, Manufacturer{}, RemoteIP{};
  std::string Mac{}, SDKVersion{}, UID{};

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// Column "gb" of a device; storage_id and strategy_id travel as quoted decimal numbers.
struct GBExt {
  std::string SIPTransport{}, SIPVersion{};
  bool CatelogSubscribe = false, AlarmSubscribe = false, PositionSubscribe = false;
  std::string NotifyURL{};
  std::int64_t StorageID = 0, StrategyID = 0;

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// Column "ext" of a channel.
struct ChannelExt {
  std::int64_t Parental = 0;
  std::string ParentID{};

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// Column "ext" of a device log: written as {}; a stored document is kept as it was read.
struct DeviceLogExt {
  std::string raw;

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// A text[] column in PostgreSQL's array text form ({"a","b"}).
struct TextArray : std::vector<std::string> {
  using std::vector<std::string>::vector;
  TextArray() = default;
  TextArray(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// ---------- rows ----------

inline constexpr std::string_view kProtocolGB28181 = "GB28181";
inline constexpr std::string_view kProtocolONVIF = "ONVIF";
inline constexpr std::string_view kProtocolPull = "PULL";
inline constexpr std::string_view kProtocolPush = "PUSH";
inline constexpr std::string_view kProtocolPLSDK = "PLSDK";

// Table "devices". The first members are those the bridges fill (designated initialisers).
struct Device {
  std::string Name{}, Version{}, Model{};
  DeviceExt Ext{};
  GBExt GB{};
  bool ISPlatform = false;

  std::string ID{};
  orm::Time CreatedAt{}, UpdatedAt{};
  std::string Protocol{}, IP{};
  std::int64_t Port = 0;
  std::string Addr{}, Remark{}, Username{};
  std::string Password{};  // the real password; the API form masks it
  std::string MediaTransport{}, GBCode{};
  std::int64_t UID = 0;
  media::Ability Ability{};
  bool Status = false;
  std::int64_t ChannelCount = 0;
  std::string Network{}, URL{};
  // Filled by the device list for a pushed device, not stored: where its encoder publishes.
  std::string RTMPAddr{};

  std::string TableName() const { return "devices"; }
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }

  const std::string& IDToString() const { return ID; }
  bool IsSupportLock() const { return Protocol == kProtocolGB28181; }
  std::string NetworkIP(const std::string& lan, const std::string& wan) const { return Network == "LAN" ? lan : wan; }
  // Cache form with the real password and address: never for clients or logs.
  std::string MarshalBinary() const;
  std::expected<void, std::string> UnmarshalBinary(std::string_view data);
};

// The list row of devices: the same table, columns and forms.
using GetDeviceOutput = Device;

// Table "channels". The first members are those the bridges fill (aggregate initialisers).
struct Channel {
  std::string ID{}, DeviceID{}, Name{}, BID{};
  bool Status = false;
  std::string Remark{}, IP{};
  std::int64_t PTZType = 0;
  ChannelExt Ext{};

  orm::Time CreatedAt{}, UpdatedAt{};
  bool Enabled = true;
  std::string Protocol{}, Transport{};
  std::int64_t Port = 0;
  std::string Username{}, Password{};  // stored to reach the device; never in the API form
  bool PTZ = false, Talk = false;
  std::string PID{};
  TextArray Groups{};  // ancestors in the catalog tree, top first; not in the API form
  std::int64_t ChildCount = 0;

  // Filled by the listings, not stored.
  std::string URL{};
  bool Playing = false, IsDir = false, RecordPlanEnabled = false, CascadeShareEnabled = false;
  std::string CustomID{};

  std::string TableName() const { return "channels"; }
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }

  // The channel key: BID for ONVIF, PLSDK and GB28181 channels, else ID.
  const std::string& GetID() const;
  std::string GetStreamName() const { return DeviceID + "_" + GetID(); }
  // "UDP" or "TCPA" as set (any case); "TCP" for everything else.
  std::string GetTransport() const;
  bool IsGB28181() const { return Protocol == kProtocolGB28181; }
  bool IsPeltra() const { return Protocol == kProtocolPLSDK; }
  bool IsSupportLocalRecord() const { return Protocol == kProtocolPLSDK; }
  void SetIsDir() { IsDir = ChildCount > 0 || Ext.Parental == 1; }
  // Cache form with the account and the groups: never for clients or logs.
  std::string MarshalBinary() const;
  std::expected<void, std::string> UnmarshalBinary(std::string_view data);
};

inline constexpr std::string_view kLogOn = "ON";
inline constexpr std::string_view kLogOff = "OFF";
inline constexpr std::string_view kLiveOn = "LIVE:ON";
inline constexpr std::string_view kLiveOff = "LIVE:OFF";

// Table "device_logs".
struct DeviceLog {
  orm::Time CreatedAt{}, UpdatedAt{};
  std::string DeviceID{}, BID{}, Status{}, Remark{};
  std::int64_t ID = 0;
  DeviceLogExt Ext{};

  std::string TableName() const { return "device_logs"; }
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }

  // The remark, or the default text of an on/offline entry.
  std::string GetRemark() const;
};

// Table "groups": a node of the channel grouping tree.
struct Group {
  std::int64_t ID = 0;
  orm::Time CreatedAt{}, UpdatedAt{};
  std::string CustomID{}, Name{};
  std::int64_t PID = 0, Level = 0;

  std::string TableName() const { return "groups"; }
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }
};

// Table "group_with_channels": a channel linked into a group.
struct GroupWithChannel {
  std::int64_t ID = 0;
  orm::Time CreatedAt{}, UpdatedAt{};
  std::string CustomID{};
  std::int64_t GroupID = 0;
  std::string ChannelID{}, DeviceID{};
  std::string Name{};   // not stored
  bool Status = false;  // not stored

  std::string TableName() const { return "group_with_channels"; }
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }
};

// Table "group_shares", keyed by (group_id, username).
struct GroupShare {
  orm::Time CreatedAt{}, UpdatedAt{};
  std::int64_t GroupID = 0;
  std::string UserName{};
  std::int64_t ExpireTime = 0;  // Unix seconds; 0: no expiry set

  std::string TableName() const { return "group_shares"; }
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }
};

// Table "user_channels", keyed by (username, cid): one channel granted to one user.
struct UserChannel {
  std::string UserName{}, CID{}, DID{};

  std::string TableName() const { return "user_channels"; }
};

// ---------- outputs ----------

// One entry of a group listing.
struct GetGroupShareOutput {
  std::int64_t ID = 0;
  std::string CustomID{}, Name{};
  std::int64_t PID = 0, Level = 0;
  std::string ChannelID{}, DeviceID{};
  bool Status = false;
  std::int64_t OnlineSubCount = 0, SubCountDevice = 0;
};

// One row of a channel status count.
struct GroupChannelStatusOutput {
  std::int64_t GroupID = 0;
  bool Status = false;
  std::int64_t Count = 0;
};

// The group whose shares are listed.
struct FindShareGroupUser {
  std::int64_t GroupID = 0;
};

// ---------- group inputs ----------

// Group names are bounded so a tree listing stays small.
inline constexpr std::size_t kMaxGroupName = 255;

struct AddGroupsInput {
  std::int64_t ID = 0;  // not used: the database assigns it
  std::string Name{};
  std::int64_t PID = 0;
  std::string CustomID{};
};

struct EditGroupInput {
  std::string ID{};  // from the request path
  std::string Name{};
};

struct DelGroupInput {
  std::int64_t ID = 0;
};

struct GetGroupsInput {
  std::int64_t ID = 0;
  std::int64_t Level = 0;  // the asking user's (the query's value is overwritten)
  std::string Username{};  // not bound
};

struct BindChannelWithGroupsInput {
  std::int64_t ID = 0;  // from the request path
  std::vector<std::string> Channels{};
};

struct ShareGroupInput {
  std::int64_t GroupID = 0;  // from the request path
  std::string Username{};
  std::int64_t UserID = 0;
  bool IsShare = false, IncludeChildren = false, IncludeParents = false;
  std::int64_t Level = 0;  // not used
};

// A share is addressed by its key: the group (from the path) and the user name.
struct EditGroupShareInput {
  std::int64_t GroupID = 0;  // from the request path
  std::string Username{};
  std::int64_t ExpireTime = 0;
};

struct BatchHandle {
  std::string ID{};
  std::string Error{};  // empty on success
};

// The result of one operation over a list of identifiers, in the order they were handled.
struct BatchHandleOutput {
  std::int64_t Success = 0, Failure = 0;
  std::vector<BatchHandle> Result{};
};

// ---------- list inputs ----------

struct FindDevicesInput {
  web::PagerFilter PagerFilter{};
  std::string ID{}, Name{}, Status{}, ISPlatform{}, Protocol{};
  std::string Username{};    // the asking user (not bound)
  std::int64_t Level = 0;  // the asking user's level (not bound)
};

struct FindChannelsInput {
  web::PagerFilter PagerFilter{};
  std::string DeviceID{}, Protocol{}, PID{};
  std::int64_t PlanID = 0;
  std::string CascadeID{}, Status{}, Name{}, BID{};
  std::string UserName{};    // not bound
  std::int64_t Level = 0;  // not bound
};

struct FindGroupShareInput {
  web::PagerFilter PagerFilter;
  std::optional<std::string> Username;  // not bound: only the shares with this user
  std::optional<std::int64_t> LiveAt;   // not bound: only the shares in force at this Unix second
};

struct FindStreamsInput {
  std::string DeviceID, ChannelID, StreamType;
  web::PagerFilter PagerFilter;
};

struct FindLogsInput {
  web::PagerFilter PagerFilter;
  std::string DeviceID;
  std::optional<std::string> BID;  // absent and empty differ
  orm::Time StartAt, EndAt;
  // Not bound: only the entries of what this user holds (its devices' own, its channels').
  std::optional<std::string> GrantedTo;
};

struct FindChannelLogsInput {
  web::PagerFilter PagerFilter;
  orm::Time StartAt, EndAt;
  std::string ChannelID;  // from the route path (not bound)
};

// (device id, channel key, ok): the name split at its first "_".
struct StreamName {
  std::string DeviceID, ChannelKey;
  bool ok = false;
};
StreamName ParseStreamName(std::string_view name);

namespace gb28181 {

// A time written as RFC 3339 text.
struct RFC3339Time : orm::Time {
  RFC3339Time() = default;
  RFC3339Time(const orm::Time& t) : orm::Time(t) {}
};

// The common decoding form of one value of a bridge's live-stream list.
struct Stream {
  std::string Key;
  std::int64_t T = 0;  // 0 live, 1 playback, 2 download
  std::string DeviceID, ChannelID, VAZStreamName;
  bool Status = false;
  std::string KeepAliveURL, RTPIP;
  std::int64_t RTPPort = 0, Cseq = 0;
  orm::Bytes SDP;
  RFC3339Time CreatedAt;
  std::string MediaTransport;
  std::string SIPTransport;        // not written
  RFC3339Time StartAt, EndAt;      // not written
  RFC3339Time LastKeepaliveAt;
  std::int64_t OfflineDuration = 0;  // nanoseconds
  bool Unstable = false;
  std::string PullURL;
};

// A stream list that sorts by creation time, earlier first.
struct GB28181Streams : std::vector<Stream> {
  using std::vector<Stream>::vector;
  void Sort();
};

}  // namespace gb28181

}  // namespace media

// ---------- query-string and JSON forms ----------

namespace web::form {
template <class T>
struct FormCodec;
}
// A time in a query string: 10-digit Unix seconds, 13-digit Unix milliseconds, local date and
// time ("2006-01-02 15:04:05") or RFC 3339; empty leaves the zero time.
template <>
struct web::form::FormCodec<orm::Time> {
  static std::optional<std::string> Parse(std::string_view s, orm::Time& t);
};

template <>
struct jsonx::Codec<media::GBExt> {
  static void Encode(std::string& out, const media::GBExt& g);
  static void Decode(const nlohmann::json& j, media::GBExt& g, jsonx::DecodeState& st);
};
template <>
struct jsonx::Codec<media::DeviceLogExt> {
  static void Encode(std::string& out, const media::DeviceLogExt&) { out += "{}"; }
  static void Decode(const nlohmann::json& j, media::DeviceLogExt& e, jsonx::DecodeState& st);
};
template <>
struct jsonx::Codec<media::TextArray> {
  static void Encode(std::string& out, const media::TextArray& a);
  static void Decode(const nlohmann::json& j, media::TextArray& a, jsonx::DecodeState& st);
  static bool IsZero(const media::TextArray& a) { return a.empty(); }
};
// API form: password and address credentials masked.
template <>
struct jsonx::Codec<media::Device> {
  static void Encode(std::string& out, const media::Device& d);
  static void Decode(const nlohmann::json& j, media::Device& d, jsonx::DecodeState& st);
};
// API form: no account, no groups, in either direction.
template <>
struct jsonx::Codec<media::Channel> {
  static void Encode(std::string& out, const media::Channel& c);
  static void Decode(const nlohmann::json& j, media::Channel& c, jsonx::DecodeState& st);
};
template <>
struct jsonx::Codec<media::gb28181::RFC3339Time> {
  static void Encode(std::string& out, const media::gb28181::RFC3339Time& t);
  static void Decode(const nlohmann::json& j, media::gb28181::RFC3339Time& t, jsonx::DecodeState& st);
};

OMB_REFLECT(media::Ability,
            OMB_FIELD(media::Ability, PTZ, "PTZ", R"(json:"ptz")"),
            OMB_FIELD(media::Ability, WIFI, "WIFI", R"(json:"wifi")"),
            OMB_FIELD(media::Ability, OTA, "OTA", R"(json:"ota")"),
            OMB_FIELD(media::Ability, CloudBroadcast, "CloudBroadcast", R"(json:"cloud_broadcast")"),
            OMB_FIELD(media::Ability, AI, "AI", R"(json:"ai")"),
            OMB_FIELD(media::Ability, GAT1400, "GAT1400", R"(json:"gat_1400")"),
            OMB_FIELD(media::Ability, Talk, "Talk", R"(json:"talk")"));

OMB_REFLECT(media::DeviceExt,
            OMB_FIELD(media::DeviceExt, WanIP, "WanIP", R"(json:"wan_ip")"),
            OMB_FIELD(media::DeviceExt, LanIP, "LanIP", R"(json:"lan_ip")"),
            OMB_FIELD(media::DeviceExt, Mac, "Mac", R"(json:"mac,omitempty")"),
            OMB_FIELD(media::DeviceExt, SDKVersion, "SDKVersion", R"(json:"sdk_version,omitempty")"),
            OMB_FIELD(media::DeviceExt, UID, "UID", R"(json:"uid,omitempty")"),
            OMB_FIELD(media::DeviceExt, Manufacturer, "Manufacturer", R"(json:"manufacturer,omitempty")"),
            OMB_FIELD(media::DeviceExt, RemoteIP, "RemoteIP", R"(json:"remote_ip,omitempty")"));

OMB_REFLECT(media::ChannelExt,
            OMB_FIELD(media::ChannelExt, Parental, "Parental", R"(json:"parental")"),
            OMB_FIELD(media::ChannelExt, ParentID, "ParentID", R"(json:"parent_id")"));

OMB_REFLECT(media::Device,
            OMB_FIELD(media::Device, ID, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(media::Device, CreatedAt, "CreatedAt",
                      R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"),
            OMB_FIELD(media::Device, UpdatedAt, "UpdatedAt",
                      R"(json:"updated_at" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"),
            OMB_FIELD(media::Device, Name, "Name", R"(json:"name" gorm:"notNull;default:'';comment:设备名称")"),
            OMB_FIELD(media::Device, Protocol, "Protocol", R"(json:"protocol" gorm:"notNull;default:'';comment:设备协议")"),
            OMB_FIELD(media::Device, IP, "IP", R"(json:"ip" gorm:"notNull;default:'';comment:设备IP")"),
            OMB_FIELD(media::Device, Port, "Port", R"(json:"port" gorm:"notNull;default:0;comment:端口")"),
            OMB_FIELD(media::Device, Addr, "Addr", R"(json:"addr" gorm:"notNull;default:'';comment:ip 物理地址")"),
            OMB_FIELD(media::Device, Remark, "Remark", R"(json:"remark" gorm:"notNull;default:'';comment:备注")"),
            OMB_FIELD(media::Device, Username, "Username", R"(json:"username" gorm:"notNull;default:'';comment:账号")"),
            OMB_FIELD(media::Device, Password, "Password", R"(json:"password" gorm:"notNull;default:'';comment:密码")"),
            OMB_FIELD(media::Device, MediaTransport, "MediaTransport", R"(json:"media_transport,omitempty")"),
            OMB_FIELD(media::Device, GBCode, "GBCode", R"(json:"gb_code" gorm:"notNull;default:'';comment:国标设备编码")"),
            OMB_FIELD(media::Device, UID, "UID", R"(json:"uid" gorm:"notNull;default:0;comment:创建者")"),
            OMB_FIELD(media::Device, Version, "Version", R"(json:"version" gorm:"notNull;default:'';comment:版本")"),
            OMB_FIELD(media::Device, Ability, "Ability",
                      R"(json:"ability" gorm:"type:jsonb;notNull;default:'{}';comment:设备能力")"),
            OMB_FIELD(media::Device, Status, "Status", R"(json:"status" gorm:"notNull;default:FALSE;comment:在线状态")"),
            OMB_FIELD(media::Device, Model, "Model", R"(json:"model" gorm:"notNull;default:'';comment:设备型号")"),
            OMB_FIELD(media::Device, ChannelCount, "ChannelCount",
                      R"(json:"channel_count" gorm:"notNull;default:0;comment:通道数量")"),
            OMB_FIELD(media::Device, Ext, "Ext", R"(json:"ext" gorm:"type:jsonb;notNull;default:'{}';comment:设备扩展信息")"),
            OMB_FIELD(media::Device, GB, "GB", R"(json:"gb" gorm:"type:jsonb;notNull;default:'{}';comment:国标扩展信息")"),
            OMB_FIELD(media::Device, Network, "Network", R"(json:"network" gorm:"notNull;default:'WAN';comment:网络类型")"),
            OMB_FIELD(media::Device, ISPlatform, "ISPlatform",
                      R"(json:"is_platform" gorm:"notNull;default:FALSE;comment:设备或平台")"),
            OMB_FIELD(media::Device, URL, "URL", R"(json:"url" gorm:"notNull;default:'';secret;comment:拉流地址")"),
            OMB_FIELD(media::Device, RTMPAddr, "RTMPAddr", R"(json:"rtmp_addr,omitempty" gorm:"-")"));

OMB_REFLECT(media::Channel,
            OMB_FIELD(media::Channel, ID, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(media::Channel, CreatedAt, "CreatedAt",
                      R"(json:"created_at" gorm:"type:timestamptz;notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"),
            OMB_FIELD(media::Channel, UpdatedAt, "UpdatedAt",
                      R"(json:"updated_at" gorm:"type:timestamptz;notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"),
            OMB_FIELD(media::Channel, Enabled, "Enabled", R"(json:"enabled" gorm:"notNull;default:true;comment:是否启用")"),
            OMB_FIELD(media::Channel, Name, "Name", R"(json:"name" gorm:"notNull;default:'';comment:通道名称")"),
            OMB_FIELD(media::Channel, DeviceID, "DeviceID",
                      R"(json:"device_id" gorm:"notNull;default:'';index;comment:设备ID")"),
            OMB_FIELD(media::Channel, Protocol, "Protocol", R"(json:"protocol" gorm:"notNull;default:'';comment:通道协议")"),
            OMB_FIELD(media::Channel, PTZType, "PTZType", R"(json:"ptz_type" gorm:"notNull;default:0;comment:云台类型")"),
            OMB_FIELD(media::Channel, Remark, "Remark", R"(json:"remark" gorm:"notNull;default:'';comment:备注")"),
            OMB_FIELD(media::Channel, Transport, "Transport",
                      R"(json:"transport" gorm:"notNull;default:'TCP';comment:传输协议")"),
            OMB_FIELD(media::Channel, IP, "IP", R"(json:"ip" gorm:"notNull;default:'';comment:IP")"),
            OMB_FIELD(media::Channel, Port, "Port", R"(json:"port" gorm:"notNull;default:0;comment:端口号")"),
            OMB_FIELD(media::Channel, Username, "Username",
                      R"(json:"username,omitempty" gorm:"notNull;default:'';comment:用户名")"),
            OMB_FIELD(media::Channel, Password, "Password",
                      R"(json:"password,omitempty" gorm:"notNull;default:'';comment:密码")"),
            OMB_FIELD(media::Channel, BID, "BID", R"(json:"bid" gorm:"notNull;default:'';comment:协议专属 id")"),
            OMB_FIELD(media::Channel, PTZ, "PTZ", R"(json:"ptz" gorm:"notNull;default:FALSE;comment:是否支持 ptz")"),
            OMB_FIELD(media::Channel, Talk, "Talk", R"(json:"talk" gorm:"notNull;default:FALSE;comment:是否支持对讲")"),
            OMB_FIELD(media::Channel, PID, "PID", R"(json:"pid" gorm:"notNull;default:'';index;comment:父通道 ID")"),
            OMB_FIELD(media::Channel, Groups, "Groups",
                      R"(json:"groups,omitempty" gorm:"type:text[];default:'{}';comment:虚拟组织")"),
            OMB_FIELD(media::Channel, Ext, "Ext", R"(json:"ext" gorm:"type:jsonb;notNull;default:'{}';comment:扩展字段")"),
            OMB_FIELD(media::Channel, ChildCount, "ChildCount", R"(json:"child_count" gorm:"notNull;default:0")"),
            OMB_FIELD(media::Channel, Status, "Status", R"(json:"status" gorm:"notNull;default:false;comment:通道状态")"),
            OMB_FIELD(media::Channel, URL, "URL", R"(json:"url" gorm:"-")"),
            OMB_FIELD(media::Channel, Playing, "Playing", R"(json:"playing" gorm:"-")"),
            OMB_FIELD(media::Channel, IsDir, "IsDir", R"(json:"is_dir" gorm:"-")"),
            OMB_FIELD(media::Channel, RecordPlanEnabled, "RecordPlanEnabled", R"(json:"record_plan_enabled" gorm:"-")"),
            OMB_FIELD(media::Channel, CascadeShareEnabled, "CascadeShareEnabled",
                      R"(json:"cascade_share_enabled" gorm:"-")"),
            OMB_FIELD(media::Channel, CustomID, "CustomID", R"(json:"custom_id" gorm:"-")"));

OMB_REFLECT(media::DeviceLog,
            OMB_FIELD(media::DeviceLog, ID, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(media::DeviceLog, CreatedAt, "CreatedAt", R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP")"),
            OMB_FIELD(media::DeviceLog, UpdatedAt, "UpdatedAt", R"(json:"updated_at" gorm:"notNull;default:CURRENT_TIMESTAMP")"),
            OMB_FIELD(media::DeviceLog, DeviceID, "DeviceID", R"(json:"device_id" gorm:"notNull;default:''")"),
            OMB_FIELD(media::DeviceLog, BID, "BID", R"(json:"bid" gorm:"notNull;default:''")"),
            OMB_FIELD(media::DeviceLog, Status, "Status", R"(json:"status" gorm:"notNull;default:'';comment:ON/OFF/RESTART")"),
            OMB_FIELD(media::DeviceLog, Remark, "Remark", R"(json:"remark" gorm:"notNull;default:''")"),
            OMB_FIELD(media::DeviceLog, Ext, "Ext", R"(json:"ext" gorm:"type:jsonb;notNull;default:'{}'")"));

OMB_REFLECT(media::Group,
            OMB_FIELD(media::Group, ID, "ID", R"(json:"id" gorm:"primaryKey;autoIncrement")"),
            OMB_FIELD(media::Group, CreatedAt, "CreatedAt",
                      R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"),
            OMB_FIELD(media::Group, UpdatedAt, "UpdatedAt",
                      R"(json:"-" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"),
            OMB_FIELD(media::Group, CustomID, "CustomID", R"(json:"custom_id" gorm:"notNull;default:'';comment:通道ID")"),
            OMB_FIELD(media::Group, Name, "Name", R"(json:"name" gorm:"notNull;default:'';comment:分组名称")"),
            OMB_FIELD(media::Group, PID, "PID", R"(json:"pid" gorm:"notNull;default:0;index;comment:父ID")"),
            OMB_FIELD(media::Group, Level, "Level", R"(json:"level" gorm:"notNull;default:0;comment:分组层级")"));

OMB_REFLECT(media::GroupWithChannel,
            OMB_FIELD(media::GroupWithChannel, ID, "ID", R"(json:"id" gorm:"primaryKey;autoIncrement")"),
            OMB_FIELD(media::GroupWithChannel, CreatedAt, "CreatedAt",
                      R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"),
            OMB_FIELD(media::GroupWithChannel, UpdatedAt, "UpdatedAt",
                      R"(json:"-" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"),
            OMB_FIELD(media::GroupWithChannel, CustomID, "CustomID",
                      R"(json:"custom_id" gorm:"notNull;default:'';comment:通道ID")"),
            OMB_FIELD(media::GroupWithChannel, GroupID, "GroupID",
                      R"(json:"pid" gorm:"notNull;default:0;index;comment:分组 ID")"),
            OMB_FIELD(media::GroupWithChannel, ChannelID, "ChannelID",
                      R"(json:"channel_id" gorm:"notNull;default:'';index;comment:通道ID")"),
            OMB_FIELD(media::GroupWithChannel, DeviceID, "DeviceID",
                      R"(json:"device_id" gorm:"notNull;default:'';comment:设备ID")"),
            OMB_FIELD(media::GroupWithChannel, Name, "Name", R"(json:"name" gorm:"-")"),
            OMB_FIELD(media::GroupWithChannel, Status, "Status", R"(json:"status" gorm:"-")"));

// The composite keys of these two tables are declared by the store's migration.
OMB_REFLECT(media::GroupShare,
            OMB_FIELD(media::GroupShare, CreatedAt, "CreatedAt",
                      R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"),
            OMB_FIELD(media::GroupShare, UpdatedAt, "UpdatedAt",
                      R"(json:"-" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"),
            OMB_FIELD(media::GroupShare, GroupID, "GroupID", R"(json:"group_id" gorm:"notNull;default:0;comment:分组ID")"),
            OMB_FIELD(media::GroupShare, UserName, "UserName",
                      R"(json:"username" gorm:"column:username;notNull;default:'';comment:用户名")"),
            OMB_FIELD(media::GroupShare, ExpireTime, "ExpireTime",
                      R"(json:"expire_time" gorm:"notNull;default:0;comment:过期时间")"));

OMB_REFLECT(media::UserChannel,
            OMB_FIELD(media::UserChannel, UserName, "UserName",
                      R"(json:"uid" gorm:"column:username;notNull;default:0;comment:用户ID")"),
            OMB_FIELD(media::UserChannel, CID, "CID", R"(json:"cid" gorm:"notNull;default:0;comment:通道ID")"),
            OMB_FIELD(media::UserChannel, DID, "DID", R"(json:"did" gorm:"notNull;default:0;comment:设备ID")"));

OMB_REFLECT(media::GetGroupShareOutput,
            OMB_FIELD(media::GetGroupShareOutput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(media::GetGroupShareOutput, CustomID, "CustomID", R"(json:"custom_id")"),
            OMB_FIELD(media::GetGroupShareOutput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(media::GetGroupShareOutput, PID, "PID", R"(json:"pid")"),
            OMB_FIELD(media::GetGroupShareOutput, Level, "Level", R"(json:"level")"),
            OMB_FIELD(media::GetGroupShareOutput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(media::GetGroupShareOutput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(media::GetGroupShareOutput, Status, "Status", R"(json:"status")"),
            OMB_FIELD(media::GetGroupShareOutput, OnlineSubCount, "OnlineSubCount", R"(json:"online_sub_count")"),
            OMB_FIELD(media::GetGroupShareOutput, SubCountDevice, "SubCountDevice", R"(json:"sub_count_device")"));

OMB_REFLECT(media::GroupChannelStatusOutput,
            OMB_FIELD(media::GroupChannelStatusOutput, GroupID, "GroupID", R"(json:"group_id")"),
            OMB_FIELD(media::GroupChannelStatusOutput, Status, "Status", R"(json:"status")"),
            OMB_FIELD(media::GroupChannelStatusOutput, Count, "Count", R"(json:"count")"));

OMB_REFLECT(media::FindShareGroupUser,
            OMB_FIELD(media::FindShareGroupUser, GroupID, "GroupID", R"(json:"group_id" form:"group_id")"));

OMB_REFLECT(media::AddGroupsInput,
            OMB_FIELD(media::AddGroupsInput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(media::AddGroupsInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(media::AddGroupsInput, PID, "PID", R"(json:"pid")"),
            OMB_FIELD(media::AddGroupsInput, CustomID, "CustomID", R"(json:"custom_id")"));
OMB_REFLECT(media::EditGroupInput,
            OMB_FIELD(media::EditGroupInput, ID, "ID", R"(json:"-")"),
            OMB_FIELD(media::EditGroupInput, Name, "Name", R"(json:"name")"));
OMB_REFLECT(media::DelGroupInput, OMB_FIELD(media::DelGroupInput, ID, "ID", R"(json:"id")"));
OMB_REFLECT(media::GetGroupsInput,
            OMB_FIELD(media::GetGroupsInput, ID, "ID", R"(json:"id" form:"id")"),
            OMB_FIELD(media::GetGroupsInput, Level, "Level", R"(json:"level" form:"level")"),
            OMB_FIELD(media::GetGroupsInput, Username, "Username", R"(json:"-" form:"-")"));
OMB_REFLECT(media::BindChannelWithGroupsInput,
            OMB_FIELD(media::BindChannelWithGroupsInput, ID, "ID", R"(json:"-")"),
            OMB_FIELD(media::BindChannelWithGroupsInput, Channels, "Channels", R"(json:"channels")"));
OMB_REFLECT(media::ShareGroupInput,
            OMB_FIELD(media::ShareGroupInput, GroupID, "GroupID", R"(json:"-")"),
            OMB_FIELD(media::ShareGroupInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(media::ShareGroupInput, UserID, "UserID", R"(json:"user_id")"),
            OMB_FIELD(media::ShareGroupInput, IsShare, "IsShare", R"(json:"is_share")"),
            OMB_FIELD(media::ShareGroupInput, IncludeChildren, "IncludeChildren", R"(json:"include_children")"),
            OMB_FIELD(media::ShareGroupInput, IncludeParents, "IncludeParents", R"(json:"include_parents")"),
            OMB_FIELD(media::ShareGroupInput, Level, "Level", R"(json:"-")"));
OMB_REFLECT(media::EditGroupShareInput,
            OMB_FIELD(media::EditGroupShareInput, GroupID, "GroupID", R"(json:"-")"),
            OMB_FIELD(media::EditGroupShareInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(media::EditGroupShareInput, ExpireTime, "ExpireTime", R"(json:"expire_time")"));

OMB_REFLECT(media::BatchHandle,
            OMB_FIELD(media::BatchHandle, ID, "ID", R"(json:"id")"),
            OMB_FIELD(media::BatchHandle, Error, "Error", R"(json:"error,omitempty")"));
OMB_REFLECT(media::BatchHandleOutput,
            OMB_FIELD(media::BatchHandleOutput, Success, "Success", R"(json:"success")"),
            OMB_FIELD(media::BatchHandleOutput, Failure, "Failure", R"(json:"failure")"),
            OMB_FIELD(media::BatchHandleOutput, Result, "Result", R"(json:"result")"));

OMB_REFLECT(media::FindDevicesInput,
            OMB_FIELD(media::FindDevicesInput, PagerFilter, "", ""),
            OMB_FIELD(media::FindDevicesInput, ID, "ID", R"(json:"id" form:"id")"),
            OMB_FIELD(media::FindDevicesInput, Name, "Name", R"(json:"name" form:"name")"),
            OMB_FIELD(media::FindDevicesInput, Status, "Status", R"(json:"status" form:"status")"),
            OMB_FIELD(media::FindDevicesInput, ISPlatform, "ISPlatform", R"(json:"is_platform" form:"is_platform")"),
            OMB_FIELD(media::FindDevicesInput, Protocol, "Protocol", R"(json:"protocol" form:"protocol")"),
            OMB_FIELD(media::FindDevicesInput, Username, "Username", R"(json:"-" form:"-")"),
            OMB_FIELD(media::FindDevicesInput, Level, "Level", R"(json:"-" form:"-")"));

OMB_REFLECT(media::FindChannelsInput,
            OMB_FIELD(media::FindChannelsInput, PagerFilter, "", ""),
            OMB_FIELD(media::FindChannelsInput, DeviceID, "DeviceID", R"(json:"device_id" form:"device_id")"),
            OMB_FIELD(media::FindChannelsInput, Protocol, "Protocol", R"(json:"protocol" form:"protocol")"),
            OMB_FIELD(media::FindChannelsInput, PID, "PID", R"(json:"pid" form:"pid")"),
            OMB_FIELD(media::FindChannelsInput, PlanID, "PlanID", R"(json:"plan_id" form:"plan_id")"),
            OMB_FIELD(media::FindChannelsInput, CascadeID, "CascadeID", R"(json:"cascade_id" form:"cascade_id")"),
            OMB_FIELD(media::FindChannelsInput, Status, "Status", R"(json:"status" form:"status")"),
            OMB_FIELD(media::FindChannelsInput, Name, "Name", R"(json:"name" form:"name")"),
            OMB_FIELD(media::FindChannelsInput, BID, "BID", R"(json:"bid" form:"bid")"),
            OMB_FIELD(media::FindChannelsInput, UserName, "UserName", R"(json:"-" form:"-")"),
            OMB_FIELD(media::FindChannelsInput, Level, "Level", R"(json:"-" form:"-")"));

OMB_REFLECT(media::FindGroupShareInput, OMB_FIELD(media::FindGroupShareInput, PagerFilter, "", ""));

OMB_REFLECT(media::FindStreamsInput,
            OMB_FIELD(media::FindStreamsInput, DeviceID, "DeviceID", R"(json:"device_id" form:"device_id")"),
            OMB_FIELD(media::FindStreamsInput, ChannelID, "ChannelID", R"(json:"channel_id" form:"channel_id")"),
            OMB_FIELD(media::FindStreamsInput, StreamType, "StreamType", R"(json:"stream_type" form:"stream_type")"),
            OMB_FIELD(media::FindStreamsInput, PagerFilter, "", ""));

OMB_REFLECT(media::FindLogsInput,
            OMB_FIELD(media::FindLogsInput, PagerFilter, "", ""),
            OMB_FIELD(media::FindLogsInput, DeviceID, "DeviceID", R"(json:"device_id" form:"device_id")"),
            OMB_FIELD(media::FindLogsInput, BID, "BID", R"(json:"bid" form:"bid")"),
            OMB_FIELD(media::FindLogsInput, StartAt, "StartAt", R"(json:"start_at" form:"start_at")"),
            OMB_FIELD(media::FindLogsInput, EndAt, "EndAt", R"(json:"end_at" form:"end_at")"));

OMB_REFLECT(media::FindChannelLogsInput,
            OMB_FIELD(media::FindChannelLogsInput, PagerFilter, "", ""),
            OMB_FIELD(media::FindChannelLogsInput, StartAt, "StartAt", R"(json:"start_at" form:"start_at")"),
            OMB_FIELD(media::FindChannelLogsInput, EndAt, "EndAt", R"(json:"end_at" form:"end_at")"),
            OMB_FIELD(media::FindChannelLogsInput, ChannelID, "ChannelID", R"(json:"-" form:"-")"));

OMB_REFLECT(media::gb28181::Stream,
            OMB_FIELD(media::gb28181::Stream, Key, "Key", R"(json:"key")"),
            OMB_FIELD(media::gb28181::Stream, T, "T", R"(json:"t")"),
            OMB_FIELD(media::gb28181::Stream, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(media::gb28181::Stream, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(media::gb28181::Stream, VAZStreamName, "VAZStreamName", R"(json:"vaz_stream_name")"),
            OMB_FIELD(media::gb28181::Stream, Status, "Status", R"(json:"status")"),
            OMB_FIELD(media::gb28181::Stream, KeepAliveURL, "KeepAliveURL", R"(json:"keep_alive_url")"),
            OMB_FIELD(media::gb28181::Stream, RTPIP, "RTPIP", R"(json:"rtpip")"),
            OMB_FIELD(media::gb28181::Stream, RTPPort, "RTPPort", R"(json:"rtp_port")"),
            OMB_FIELD(media::gb28181::Stream, Cseq, "Cseq", R"(json:"cseq")"),
            OMB_FIELD(media::gb28181::Stream, SDP, "SDP", R"(json:"sdp")"),
            OMB_FIELD(media::gb28181::Stream, CreatedAt, "CreatedAt", R"(json:"created_at")"),
            OMB_FIELD(media::gb28181::Stream, MediaTransport, "MediaTransport", R"(json:"media_transport")"),
            OMB_FIELD(media::gb28181::Stream, SIPTransport, "SIPTransport", R"(json:"-")"),
            OMB_FIELD(media::gb28181::Stream, StartAt, "StartAt", R"(json:"-")"),
            OMB_FIELD(media::gb28181::Stream, EndAt, "EndAt", R"(json:"-")"),
            OMB_FIELD(media::gb28181::Stream, LastKeepaliveAt, "LastKeepaliveAt", R"(json:"last_keepalive_at")"),
            OMB_FIELD(media::gb28181::Stream, OfflineDuration, "OfflineDuration", R"(json:"offline_duration")"),
            OMB_FIELD(media::gb28181::Stream, Unstable, "Unstable", R"(json:"unstable")"),
            OMB_FIELD(media::gb28181::Stream, PullURL, "PullURL", R"(json:"pull_url")"));
