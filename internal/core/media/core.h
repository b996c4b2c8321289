// The device core: the application's single owner of devices and channels. It routes every
// device operation to the bridge of the device's protocol, keeps the store in step with what
// the bridges report on its four queues, and hands out play addresses.
//
// Core is a value: every copy shares the same store, caches, bridges and queues.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/conf/conf.h"
#include "internal/core/lookupd/core.h"
#include "internal/core/media/capability.h"
#include "internal/core/media/model/model.h"
#include "internal/core/media/model/storer.h"
#include "internal/core/media/records.h"
#include "internal/data/cache.h"
#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/pkg/conc/context.h"
#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/system/system.h"
#include "lib/pkg/web/error.h"

namespace api::device {
class GBBaseConfigReply;
}

namespace media {

template <class T>
using Res = std::expected<T, web::Error>;
using Status = std::expected<void, web::Error>;

// Plan bindings of the recording core: how many bindings of plan and channel exist.
class PlanCounter {
 public:
  virtual ~PlanCounter() = default;
  virtual std::expected<int64_t, std::string> CountPlanWithChannels(int64_t planID, const std::string& channelID) = 0;
};

// Shares of the cascade core: how often the channel is shared with the platform, and the id
// under which that platform knows it.
class CascadeCounter {
 public:
  virtual ~CascadeCounter() = default;
  struct Count {
    int64_t N = 0;
    std::string CustomID;
  };
  virtual std::expected<Count, std::string> CountCascadeWithChannels(const std::string& cascadeID,
                                                                     const std::string& channelID) = 0;
};

// Running record downloads: download key -> its cancel function; and the channel each
// download's file was made of, for as long as the download folder keeps such a file.
struct RecordDownload {
  std::mutex mu;
  std::map<std::string, std::function<void()>> downloads;

  // "任务已存在" when the name is registered already.
  std::expected<void, std::string> Add(const std::string& name, std::function<void()> cancel);
  // Removes the name and calls its cancel function; an absent name is no error.
  void Del(const std::string& name);
  bool Has(const std::string& name);

  // The file name's channel (its own id); the latest download of a name owns it.
  void Own(const std::string& name, const std::string& channelID);
  // nullopt: made before this process started, or forgotten as too old.
  std::optional<std::string> OwnerOf(std::string_view name);

 private:
  struct Owner {
    std::string channelID;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Owner, std::less<>> owners_;
};

// The query of a record timeline, a playback or a download (query keys "start", "end" in
// Unix milliseconds, "source", "channel_id", "ssrc").
struct FindRecordTimelineInput {
  int64_t Start = 0;
  int64_t End = 0;
  std::string Source;
  std::string ChannelID;
  std::string SSRC;
};

// One span a device recorded ("duration", "start" in milliseconds, that key order).
struct FindTimelineOutput {
  int64_t duration = 0;
  int64_t start = 0;
};

// Accepted by SetRecordPlan and not used.
struct SetRecordPlanInput {
  std::string ChannelID;
  int32_t Enabled = 0;
  std::string Plans;
  struct CloudInput {
    bool CloudEnabled = false;
    std::string PrefixDir, Endpoint, Akey, Skey, BucketName, Region;
  } Cloud;
};

// Progress of a device download: (total s, done s, event id, error text).
using RecordProgress = std::function<void(int64_t, int64_t, const std::string&, const std::string&)>;

// Edits a device log before it is queued.
using CreateLogHandle = std::function<void(DeviceLog&)>;
CreateLogHandle WithLogRemark(std::string remark);

// Runs after a device and its channels are gone: (device id, channel ids).
using DeleteDeviceHook = std::function<void(const std::string&, const std::vector<std::string>&)>;

// A pulled device's address must be a stream the stream server can pull: rtsp, rtmp, srt, or
// http(s) ending in ".flv" or ".m3u8". The error names the reason (never the url).
std::expected<void, std::string> CheckPullURL(std::string_view url);

// "UDP" and "TCPA" (any case) stay, anything else is "TCP".
std::string NormalizeTransport(std::string_view transport);

// Each channel's chain of directory ancestors within one catalog (groups, pid, child_count).
void BuildTreeWithGroups(std::vector<Channel>& channels);

// Body of the add-device request (flat JSON keys).
struct CreateDeviceInput {
  std::string SN, Name, Remark;
  int64_t AreaID = 0;
  std::string Protocol, Network, Username, Password, MediaTransport;
  int64_t Port = 0;
  std::string URL, IP, Code;
  bool IsPlatform = false;
};

// Body of the edit-device request; is_platform is a text read as a boolean word.
struct EditDeviceInput {
  std::string Name, Code, Remark, IP;
  int64_t Port = 0;
  std::string Username, Password, IsPlatform, URL, MediaTransport, Network;
  // The JSON keys the request carried; a field whose key is absent keeps its stored value.
  // None: every field is given.
  std::optional<std::set<std::string, std::less<>>> Given;
  bool Has(std::string_view key) const { return !Given || Given->contains(key); }
};

struct CoreOptions {
  std::shared_ptr<Storer> store;
  slog::Logger log;
  lookupd::Core lookupdCore;
  std::shared_ptr<CascadeCounter> cascadeCore;  // may be null: no share flags
  std::shared_ptr<PlanCounter> rmsCore;         // may be null: no plan flags
  std::shared_ptr<data::Cache> cache;           // may be null: no state pushes
  std::string vazSecret;
  const std::string* lanIP = nullptr;  // the HTTP section's, read on use
  const std::string* wanIP = nullptr;
  // The configured SIP password: unknown GB28181 devices are added only when it is set.
  std::function<std::string()> sipPassword;
  // Location of an address (default sys::IP2Info).
  std::function<std::expected<void, std::string>(std::string_view, sys::Info&)> ip2info;
  // Wall clock of the address expiry (default the system clock).
  std::function<std::chrono::system_clock::time_point()> now;
  // Whether a stream server serves WebRTC; without it every server is taken to.
  std::function<bool(const conf::VAZ&)> servesWebRTC;
};

class Core {
 public:
  // The play request of the play route and the core's own callers.
  struct PlayInput {
    std::string ChannelID;  // "channel_id"
    std::string Stream;     // "stream"
    std::string Protocol;   // "protocol"
    std::string Network;    // "network"
    int64_t ActiveSecond = 0;  // "active_second"
    std::string Reason;
    bool IsHTTPS = false;
    std::string Domain;
    bool Auth = false;
  };

  Core() = default;

  // ---- bridges: set once by the wiring, before InitDevice ----
  std::shared_ptr<Controler> GB28181;
  std::shared_ptr<OnvifControler> ONVIF;
  std::shared_ptr<Liver> PUSH;
  std::shared_ptr<Liver> PULL;

  // ---- queues the bridges report on ----
  std::shared_ptr<media::LogsCh> LogsCh;
  std::shared_ptr<media::StatusCh> StatusCh;
  std::shared_ptr<media::DeviceCh> DeviceCh;
  std::shared_ptr<media::ChannelCh> ChannelCh;
  std::string CmsNotifySecret;
  std::shared_ptr<RecordDownload> Rd;

  // ---- capability dispatch ----
  using Bridge = std::variant<std::monostate, std::shared_ptr<Controler>, std::shared_ptr<OnvifControler>,
                              std::shared_ptr<Liver>>;
  // The bridge value of the protocol (upper-cased); an unwired field gives an empty value.
  std::expected<Bridge, std::string> Factory(std::string_view protocol) const;

  // ---- construction, start-up, logs, lookups ----
  void InitDevice();
  void RecordLog(const std::string& deviceID, std::string_view status, std::vector<CreateLogHandle> handles = {});
  void OnDelUser(const std::string& username);
  Res<std::pair<Device, bool>> GetDevice(const std::string& id);
  Res<std::pair<Channel, bool>> GetChannel(const std::string& id);
  Res<std::pair<Channel, bool>> GetChannelByBID(const std::string& deviceID, const std::string& bid);
  // Closes the queues and waits until their tasks have applied what was queued.
  void Close();

  // ---- live play ----
  Res<std::map<std::string, std::string>> Play(conc::Context ctx, PlayInput in);
  Status StopPlay(conc::Context ctx, const std::string& channelID);
  bool ChannelPlaying(const std::string& deviceID, const std::string& channelKey, const std::string& protocol);
  Res<bool> ChannelStatus(const std::string& deviceID, const std::string& channelID);
  struct SnapshotOutput {
    std::string data;
    bool ok = false;
  };
  Res<SnapshotOutput> Snapshot(conc::Context ctx, const std::string& channelID, int64_t unused);
  Status StopRecord(conc::Context ctx, const std::string& channelID, const std::string& ssrc);
  void RecordHandle(const std::string& channelID, bool shouldRecord);
  std::pair<int64_t, int64_t> GetStreamInfo(conc::Context ctx);
  Status UpdateMediaTransport(const std::string& deviceID, const std::string& transport);

  // ---- device and channel management ----
  struct AddDeviceOutput {
    Device device;
    std::string rtmp_addr;
  };
  Res<AddDeviceOutput> AddDevice(const CreateDeviceInput& in, int64_t uid);
  Res<Device> EditDevice(const EditDeviceInput& in, const std::string& deviceID);
  Status DeleteDevice(conc::Context ctx, const std::string& id, const std::vector<DeleteDeviceHook>& hooks = {});
  // Runs for every deleted device once its rows are gone, whatever its bridge answers (the
  // recording plans drop the channels' bindings). Set once by the wiring, before the routes.
  void OnChannelsDeleted(DeleteDeviceHook hook);
  Res<BatchHandleOutput> BatchDeleteDevice(conc::Context ctx, int64_t uid, const std::vector<std::string>& ids,
                                           const std::vector<DeleteDeviceHook>& hooks = {});
  Res<std::pair<std::vector<GetDeviceOutput>, int64_t>> FindDevices(const FindDevicesInput& in);
  Res<std::pair<std::vector<Channel>, int64_t>> FindChannels(conc::Context ctx, const FindChannelsInput& in);
  // The channel is answered also beside a store failure.
  std::pair<Channel, std::optional<web::Error>> EditChannelPTZType(const std::string& channelID,
                                                                   const std::string& ptzType);
  struct DeviceData {
    std::vector<Device> devices;
    int64_t online = 0, total = 0;
  };
  Res<DeviceData> GetDeviceData();
  struct ChannelData {
    int64_t online = 0, offline = 0, total = 0;
  };
  Res<ChannelData> GetChannelData();
  // The home page's counts as the store keeps them; nullopt: count the tables.
  std::optional<StoreCounts> Counts() { return store_->Counts(); }
  Status ChangeService(conc::Context ctx, const std::string& deviceID, const std::string& cmsID,
                       const std::string& serviceID);
  struct GBDeviceConfig {
    std::string name;
    int64_t expiration = 0, heart_beat_interval = 0, heart_beat_count = 0;
  };
  Res<GBDeviceConfig> GetGBDeviceConfig(conc::Context ctx, const std::string& deviceID);
  Status EditGBDeviceConfig(conc::Context ctx, const std::string& deviceID, const GBDeviceConfig& in);
  // Not implemented: raises "待实现".
  [[noreturn]] void SetService(conc::Context ctx, const std::string& deviceID, const std::string& serviceID);
  Status PeltraMQEditDeviceInfo(const Device& dev);

  // ---- ONVIF queries and discovery (ops.cc) ----
  struct GetONVIFInput {
    std::string DeviceID;  // from the route path
    std::string Type;      // "GetCapabilities", "GetDeviceInformation" or "GetNetworkInterfaces"
  };
  // The bridge's JSON text; nullopt for any other type (answered as null).
  Res<std::optional<std::string>> GetONVIF(conc::Context ctx, const GetONVIFInput& in);
  Res<std::vector<DeviceHost>> Discover();
  void RefreshDeviceList();

  // ---- subscriptions and catalog ----
  struct SetSubscribesInput {
    std::string NotifyURL;
    std::vector<std::string> DeviceIDs;
    int64_t StorageID = 0, StrategyID = 0;
    bool Alarm = false, Catelog = false, Position = false;
  };
  // Stores the wanted subscriptions, then switches all three at the device at once (a false
  // flag cancels that subscription).
  Status SetSubscribe(const std::string& deviceID, const SetSubscribesInput& in);
  Res<BatchHandleOutput> SetSubscribes(conc::Context ctx, const SetSubscribesInput& in);
  Status RefreshCatalog(conc::Context ctx, const std::string& deviceID);

  // ---- device and channel logs ----
  struct AddDeviceLogInput {
    std::string DeviceID, BID, Status, Remark;
    orm::Time CreatedAt;
  };
  Res<std::pair<std::vector<DeviceLog>, int64_t>> FindLogs(conc::Context ctx, const FindLogsInput& in);
  Res<std::pair<std::vector<DeviceLog>, int64_t>> FindChannelLogs(conc::Context ctx, const FindChannelLogsInput& in);
  // Device-side log files: none in this system (nullopt, answered as null items).
  Res<std::optional<std::vector<std::string>>> FindDeviceLogs(conc::Context ctx, const std::string& deviceID);
  Res<DeviceLog> AddDeviceLog(conc::Context ctx, const AddDeviceLogInput& in);
  struct EditDeviceLogInput {
    std::string DeviceID, BID, Status, Remark;
  };
  Res<DeviceLog> GetDeviceLog(conc::Context ctx, int64_t id);
  // Overwrites the five fields, empty ones included.
  Res<DeviceLog> EditDeviceLog(conc::Context ctx, const EditDeviceLogInput& in, int64_t id);
  // The deleted log as the database returned it; an id without a row is no error (empty log).
  Res<DeviceLog> DelDeviceLog(conc::Context ctx, int64_t id);

  // ---- groups, shares and user grants ----
  // Makes the root group of the channel tree when it is missing.
  Status InitGroup();
  Res<std::vector<std::string>> FindUserChannelByUsername(const std::string& username);
  struct EditUserChannelInput {
    std::string Username;
    int64_t UserID = 0;
    std::vector<std::string> ChannelIDs;
  };
  // Replaces the user's grants by the listed channels that exist.
  Status EditUserChannel(const EditUserChannelInput& in);
  // What one ordinary user holds: its granted channels and their devices. Answered from
  // memory after the first read; every grant change through the core drops the user's entry,
  // and the entry is read again once the earliest expiry of the user's shares has come.
  struct UserGrants {
    std::set<std::string, std::less<>> channels, devices;
    int64_t until = 0;  // Unix seconds: read again from then on; 0 for never
  };
  Res<std::shared_ptr<const UserGrants>> GrantsOf(const std::string& username);
  // The ids of the device's channels.
  Res<std::vector<std::string>> ChannelIDsOfDevice(const std::string& deviceID);
  // Whether the group (or a group below it) holds the channel: the share-token check. Never
  // fails: a store failure is logged and answers false.
  Res<bool> CheckChannelInGroup(int64_t groupID, const std::string& channelID);
  // The tree of groups: a group goes under an existing parent, at most 4 levels deep.
  Res<Group> AddGroup(const AddGroupsInput& in);
  Res<Group> EditGroup(const EditGroupInput& in);
  // Deletes the group, everything below it and their channel links; the ids deleted. The
  // root (1) is refused.
  Res<std::vector<int64_t>> DelGroup(const DelGroupInput& in);
  // One level below a group: its child groups with channel counts, then its own channels.
  Res<std::vector<GetGroupShareOutput>> GetGroups(const GetGroupsInput& in);
  // Replaces the group's channel links by the listed channels; all exist or nothing changes.
  Res<std::vector<GroupWithChannel>> BindChannelWithGroups(const BindChannelWithGroupsInput& in);
  // Shares (or unshares) the group with a user, with the grants of its channels.
  Res<GroupShare> UpdateGroupShare(const ShareGroupInput& in);
  Res<std::pair<std::vector<GroupShare>, int64_t>> FindShareGroupUser(const media::FindShareGroupUser& in);
  Res<std::pair<std::vector<GroupShare>, int64_t>> FindGroupShares(const FindGroupShareInput& in);
  // Sets the expiry of the share (group, user name).
  Res<GroupShare> EditGroupShare(const EditGroupShareInput& in);
  Res<std::vector<std::string>> FindUserChannel(const std::string& username);
  // [groups-end]

  // ---- PTZ and presets (ops_ptz.cc) ----
  // One preset in a listing ("name", "index": the bridge's token, "enabled": always true).
  struct PresetOutput {
    std::string name, index;
    bool enabled = true;
  };
  // Steers the channel's own device: the device id is not used.
  Status PTZStart(conc::Context ctx, const std::string& deviceID, const std::string& channelID,
                  const std::string& direction, int32_t speed);
  // The device must exist; the stop goes to the channel's own device.
  Status PTZStop(conc::Context ctx, const std::string& deviceID, const std::string& channelID,
                 const std::string& direction, int32_t speed);
  // GB28181 presets are one byte on the wire: numbers outside 1..255 are refused.
  Status SetPreset(conc::Context ctx, const std::string& deviceID, const std::string& channelID, int preset,
                   const std::string& name);
  Status GotoPreset(conc::Context ctx, const std::string& deviceID, const std::string& channelID, int preset);
  Status ClearPreset(conc::Context ctx, const std::string& deviceID, const std::string& channelID, int preset);
  Res<std::vector<PresetOutput>> FindPreset(conc::Context ctx, const std::string& deviceID,
                                            const std::string& channelID);
  // A placeholder: succeeds and does nothing.
  Status SystemCall(conc::Context ctx, const std::string& deviceID, const std::string& command);
  // [ptz-end]

  // ---- talk, broadcast and the placeholder commands (ops_talk.cc) ----
  // A timed broadcast ("url", "duration", "timing", "device_ids" / "device_id").
  struct BroadcastInput {
    std::string URL;
    int64_t Duration = 0, Timing = 0;
    std::vector<std::string> DeviceIDs;
  };
  struct BroadcastInput2 {
    std::string URL;
    int64_t Duration = 0, Timing = 0;
    std::string DeviceID;
  };
  struct WebrtcSDPInput {
    std::string SessionID, ChannelID, Type, SDP;  // "session_id", "channel_id", "type", "sdp"
    int32_t ConnectType = 0;                       // "connect_type"
  };
  struct WebrtcSDPOutput {
    std::string Type, SDP;  // "type", "sdp"
    bool IsRelay = false;   // "is_relay"
  };
  // Opens the device's broadcast session for the channel: the transport the device answered.
  Res<std::string> BroadcastReady(conc::Context ctx, const std::string& channelID);
  // Streams the audio to the device until it ends; a failed talk is logged, never returned.
  Status Broadcast(conc::Context ctx, const std::string& deviceID, const std::string& channelID,
                   std::shared_ptr<gosip::AudioReader> audio);
  // The same without holding the caller: the device is looked up now (its errors returned),
  // then the talk runs on its own and done is called once it has ended.
  Status StartBroadcast(conc::Context ctx, const std::string& deviceID, const std::string& channelID,
                        std::shared_ptr<gosip::AudioReader> audio, std::function<void()> done);
  // The timed broadcast has no device path: the command is formed per device, nothing is sent.
  Res<BatchHandleOutput> TimingBroadcast(conc::Context ctx, const BroadcastInput& in);
  Status TimingBroadcast2(conc::Context ctx, const BroadcastInput2& in);
  // Placeholders of the other device family and of WebRTC signalling: empty answers at once.
  // params: the command's parameters as a JSON text.
  Res<std::string> PLCommonHandler(conc::Context ctx, const std::string& deviceID, const std::string& action,
                                   const std::string& params);
  Res<std::string> WebrtcConnect(conc::Context ctx, const std::string& deviceID);
  Res<WebrtcSDPOutput> WebrtcSDP(conc::Context ctx, const WebrtcSDPInput& in, const std::string& deviceID);
  Status WebrtcCandidate(conc::Context ctx, const std::string& deviceID, const std::string& sessionID,
                         const std::string& candidate);
  Status WebrtcKeepAlive(conc::Context ctx, const std::string& deviceID, const std::string& sessionID);
  Status WebrtcDisconnect(conc::Context ctx, const std::string& deviceID, const std::string& sessionID);
  // Not implemented: raises "待实现" (nothing calls it).
  [[noreturn]] void UpdateGBBaseConfig(conc::Context ctx, const api::device::GBBaseConfigReply& in);
  // [talk-end]

  // ---- stream listings (ops_streams.cc) ----
  // The two listed records are defined in ops_streams.h (with their JSON forms).
  struct FindStreamItem;
  struct FindSubscriptionsOutput;
  // The device streams the bridges keep alive on stream server vazID, joined with the
  // server's statistics and their channels: one page, and the count before paging.
  Res<std::pair<std::vector<FindStreamItem>, int32_t>> FenwoFindStreams(const std::string& vazID,
                                                                        const FindStreamsInput& in,
                                                                        const std::string& unused);
  // The subscriber sessions of one stream on stream server vazID.
  Res<std::vector<FindSubscriptionsOutput>> FindSubscriptions(const std::string& vazID, const std::string& stream,
                                                              const std::string& unused);
  // The channel id of a device-side channel id; empty when there is none.
  Res<std::string> GetChannelIDByBID(const std::string& deviceID, const std::string& bid);
  // Names on the stream server at host:port with exactly one "_" and with exactly three.
  Res<std::pair<int, int>> GetGroupInfo(const std::string& hostPort);
  // Not implemented: raises "待实现".
  [[noreturn]] void FindStreams(conc::Context ctx, const std::string& unused, const FindStreamsInput& in);
  // [streams-end]

  // ---- recordings kept on the device (ops_records.cc) ----
  // The device's recorded spans between Start and End.
  Res<std::vector<FindTimelineOutput>> FindTimeline(conc::Context ctx, const FindRecordTimelineInput& in);
  // month "YYYYMM" -> one character per day, as the record capability answers.
  Res<std::map<std::string, std::string>> FindRecordByMonth(conc::Context ctx, const std::string& channelID,
                                                            const std::vector<std::string>& months);
  struct M3u8ForRecordOutput {
    std::string address;      // the HTTP-FLV playback address
    bool isRecord = false;    // always false: the text is an address, not a record description
    std::string deviceID;     // the channel's device
  };
  // Starts the device's playback of the span under the stream id (dashes removed) and
  // answers its HTTP-FLV address with a 5-day token.
  Res<M3u8ForRecordOutput> GetM3u8ForRecord(conc::Context ctx, const std::string& channelID, int64_t start,
                                            int64_t end, const std::string& ssrc, bool https);
  // Starts the download of the span in a task and returns at once; ctx bounds and cancels it.
  // The task removes taskName from Rd when it ends.
  Status GBPlaybackDownload(conc::Context ctx, const std::string& taskName, const std::string& channelID,
                            int64_t start, int64_t end, const std::string& ssrc, RecordProgress progress);
  // Sets the speed of the channel's running record playback with that stream id.
  Status PlaybackControl(conc::Context ctx, const std::string& channelID, const std::string& ssrc, float scale);
  // The other controls of that playback: cmd "pause", "resume" or "seek" (to seconds from the
  // span's start); ErrBadRequest for another cmd.
  Status PlaybackSteer(conc::Context ctx, const std::string& channelID, const std::string& ssrc,
                       const std::string& cmd, int64_t seconds);
  Status SetRecordPlan(conc::Context ctx, const SetRecordPlanInput& in);
  Status TurnRecord(conc::Context ctx, const std::string& unused, bool on);
  // [records-end]

  // ---- bridge events ----
  std::pair<gosip::RegisterOutput, std::optional<gosip::Error>> Register(const gosip::RegisterInput& in);
  Status PushDeviceStatus(const std::vector<std::string>& ids);
  // ChangeService sends whose queue was full.
  uint64_t DelChDropped() const;

 private:
  friend std::shared_ptr<Core> NewCore(CoreOptions o);
  struct Shared;  // what every copy shares beside the public fields

  void recordLog();
  void onStatusChange();
  void onDeviceChange();
  void onChannelChange();
  void applyStatus(const DeviceStatus& s);
  void applyCatalog(std::vector<std::shared_ptr<Channel>>& batch);
  void parkCatalog(const std::string& deviceID, const std::vector<std::shared_ptr<Channel>>& batch);
  void unparkCatalog(const std::string& deviceID);
  void applyUnparked();
  void applyDeviceInfo(DeviceChInfo& info, bool handedBack = false);
  void parkDeviceInfo(DeviceChInfo& info);
  void unparkDeviceInfo(const std::string& deviceID);
  void applyUnparkedInfo();
  // What waits for a device that will not be stored: dropped, counted and logged.
  void dropParked(const std::string& deviceID, std::string_view why);
  bool catalogSeenAfter(const std::string& deviceID, std::chrono::system_clock::time_point t);
  void noteCatalogSeen(const std::string& deviceID, std::chrono::system_clock::time_point t);
  void updateDeviceStatus(const DeviceStatus& s, const std::string& host);
  std::optional<std::string> lookupLocation(const DeviceStatus& s, const std::string& host);
  Res<AddDeviceOutput> addDeviceStored(const CreateDeviceInput& in, int64_t uid);
  std::map<std::string, std::string> getStreamPlayURL(const std::string& stream, int64_t activeSecond, bool https,
                                                      bool auth, const conf::VAZ& vaz,
                                                      std::string_view network = {}) const;
  std::string pushAddr(const Device& dev, const Channel& ch);
  Res<std::shared_ptr<Broadcaster>> deviceBroadcaster(const std::string& deviceID);

  std::shared_ptr<Storer> store_;
  slog::Logger log_;
  lookupd::Core lookupdCore_;
  std::shared_ptr<data::Cache> cache_;
  std::shared_ptr<CascadeCounter> cascadeCore_;
  std::shared_ptr<PlanCounter> rmsCore_;
  std::string vazSecret_;
  std::function<bool(const conf::VAZ&)> servesWebRTC_;
  const std::string* wanIP_ = nullptr;
  const std::string* lanIP_ = nullptr;
  std::shared_ptr<Shared> shared_;
  struct GrantIndex;  // shared by every copy, as the store is
  std::shared_ptr<GrantIndex> grants_;
  void forgetGrants(const std::string& username);
};

// The core's queues made, its four tasks running (each on a copy taken before the bridges are
// set: the tasks use the store, queues and cache only).
std::shared_ptr<Core> NewCore(CoreOptions o);

// Upper-cases the name and asks the core's bridge for capability T: "该协议不支持的功能" for
// another name or a bridge without T, "不支持的协议" for a bridge not wired.
template <class T>
struct Iface {
  const Core* core;
  std::expected<std::shared_ptr<T>, std::string> Get(std::string_view protocol) const {
    auto v = core->Factory(protocol);
    if (!v) return std::unexpected(v.error());
    return std::visit(
        [](const auto& b) -> std::expected<std::shared_ptr<T>, std::string> {
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) {
            return std::unexpected(kErrUnknownProtocol);
          } else {
            if (!b) return std::unexpected(kErrUnknownProtocol);
            auto t = Capability<T>(b.get());
            if (!t) return std::unexpected(t.error());
            return std::shared_ptr<T>(b, *t);
          }
        },
        *v);
  }
};

// Runs fn once and records its outcome under id (the error's message for an API error).
void DoBatchHandle(BatchHandleOutput& out, const std::string& id, const std::function<Status()>& fn);

}  // namespace media

OMB_REFLECT(media::CreateDeviceInput,
            OMB_FIELD(media::CreateDeviceInput, SN, "SN", R"(json:"sn")"),
            OMB_FIELD(media::CreateDeviceInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(media::CreateDeviceInput, Remark, "Remark", R"(json:"remark")"),
            OMB_FIELD(media::CreateDeviceInput, AreaID, "AreaID", R"(json:"area_id")"),
            OMB_FIELD(media::CreateDeviceInput, Protocol, "Protocol", R"(json:"protocol")"),
            OMB_FIELD(media::CreateDeviceInput, Network, "Network", R"(json:"network")"),
            OMB_FIELD(media::CreateDeviceInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(media::CreateDeviceInput, Password, "Password", R"(json:"password")"),
            OMB_FIELD(media::CreateDeviceInput, MediaTransport, "MediaTransport", R"(json:"media_transport")"),
            OMB_FIELD(media::CreateDeviceInput, Port, "Port", R"(json:"port")"),
            OMB_FIELD(media::CreateDeviceInput, URL, "URL", R"(json:"url")"),
            OMB_FIELD(media::CreateDeviceInput, IP, "IP", R"(json:"ip")"),
            OMB_FIELD(media::CreateDeviceInput, Code, "Code", R"(json:"code")"),
            OMB_FIELD(media::CreateDeviceInput, IsPlatform, "IsPlatform", R"(json:"is_platform")"));
OMB_REFLECT(media::EditDeviceInput,
            OMB_FIELD(media::EditDeviceInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(media::EditDeviceInput, Code, "Code", R"(json:"code")"),
            OMB_FIELD(media::EditDeviceInput, Remark, "Remark", R"(json:"remark")"),
            OMB_FIELD(media::EditDeviceInput, IP, "IP", R"(json:"ip")"),
            OMB_FIELD(media::EditDeviceInput, Port, "Port", R"(json:"port")"),
            OMB_FIELD(media::EditDeviceInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(media::EditDeviceInput, Password, "Password", R"(json:"password")"),
            OMB_FIELD(media::EditDeviceInput, IsPlatform, "IsPlatform", R"(json:"is_platform")"),
            OMB_FIELD(media::EditDeviceInput, URL, "URL", R"(json:"url")"),
            OMB_FIELD(media::EditDeviceInput, MediaTransport, "MediaTransport", R"(json:"media_transport")"),
            OMB_FIELD(media::EditDeviceInput, Network, "Network", R"(json:"network")"));
OMB_REFLECT(media::FindRecordTimelineInput,
            OMB_FIELD(media::FindRecordTimelineInput, Start, "Start", R"(json:"start" form:"start")"),
            OMB_FIELD(media::FindRecordTimelineInput, End, "End", R"(json:"end" form:"end")"),
            OMB_FIELD(media::FindRecordTimelineInput, Source, "Source", R"(json:"source" form:"source")"),
            OMB_FIELD(media::FindRecordTimelineInput, ChannelID, "ChannelID", R"(json:"channel_id" form:"channel_id")"),
            OMB_FIELD(media::FindRecordTimelineInput, SSRC, "SSRC", R"(json:"ssrc" form:"ssrc")"));
OMB_REFLECT(media::FindTimelineOutput,
            OMB_FIELD(media::FindTimelineOutput, duration, "Duration", R"(json:"duration")"),
            OMB_FIELD(media::FindTimelineOutput, start, "Start", R"(json:"start")"));
OMB_REFLECT(media::Core::PlayInput,
            OMB_FIELD(media::Core::PlayInput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(media::Core::PlayInput, Stream, "Stream", R"(json:"stream")"),
            OMB_FIELD(media::Core::PlayInput, Protocol, "Protocol", R"(json:"protocol")"),
            OMB_FIELD(media::Core::PlayInput, Network, "Network", R"(json:"network")"),
            OMB_FIELD(media::Core::PlayInput, ActiveSecond, "ActiveSecond", R"(json:"active_second")"),
            OMB_FIELD(media::Core::PlayInput, Reason, "Reason", R"(json:"-")"),
            OMB_FIELD(media::Core::PlayInput, IsHTTPS, "IsHTTPS", R"(json:"-")"),
            OMB_FIELD(media::Core::PlayInput, Domain, "Domain", R"(json:"-")"),
            OMB_FIELD(media::Core::PlayInput, Auth, "Auth", R"(json:"-")"));
OMB_REFLECT(media::Core::AddDeviceOutput,
            OMB_FIELD(media::Core::AddDeviceOutput, device, "Device", R"(json:"device")"),
            OMB_FIELD(media::Core::AddDeviceOutput, rtmp_addr, "RTMPAddr", R"(json:"rtmp_addr")"));
OMB_REFLECT(media::Core::GBDeviceConfig,
            OMB_FIELD(media::Core::GBDeviceConfig, name, "Name", R"(json:"name")"),
            OMB_FIELD(media::Core::GBDeviceConfig, expiration, "Expiration", R"(json:"expiration")"),
            OMB_FIELD(media::Core::GBDeviceConfig, heart_beat_interval, "HeartBeatInterval",
                      R"(json:"heart_beat_interval")"),
            OMB_FIELD(media::Core::GBDeviceConfig, heart_beat_count, "HeartBeatCount", R"(json:"heart_beat_count")"));
