// The GB28181 device server: devices register here (digest), keep alive, answer our queries
// and take our commands. Everything runs as coroutines on the SIP endpoint's strand (no thread
// per device, transaction or timer); times come from an injectable clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/gbsdk/pkg/gosip/media_conn.h"
#include "lib/gbsdk/pkg/gosip/stream.h"
#include "lib/gbsdk/pkg/gosip/s/auth.h"
#include "lib/gbsdk/pkg/gosip/s/server.h"
#include "lib/pkg/conc/context.h"

namespace base {
class HttpClient;
}
namespace sdp {
struct Message;
}

namespace gosip {

namespace asio = boost::asio;

class Talk;

// The error texts callers compare.
inline const std::string ErrDeviceOfflineOrUnregistered = "设备离线或未注册";
inline const std::string ErrDeviceNotOnline = "设备不在线";
inline const std::string ErrChannelOfflineOrMissing = "通道离线或不存在";
inline const std::string ErrDeviceUnsupported = "设备不支持";
inline const std::string ErrDeviceResponseTimeout = "设备响应超时";

using Error = std::string;
using Result = std::expected<void, Error>;

struct Config {
  std::string Host, Port, CascadePort, Domain, UserAgent, ID, Password;
  uint32_t PortStart = 0, PortEnd = 0;
  // Open registration: devices without a password of their own register without a digest
  // check when Password is empty (they still answer one challenge, so the address they claim
  // is theirs); without this switch they are refused instead.
  bool AllowRegisterWithoutPassword = false;
};

struct RegisterInput {
  std::string DeviceID, Addr;
};
struct RegisterOutput {
  std::string Username, Password;
  int CatelogSubscribe = 0, AlarmSubscribe = 0, PositionSubscribe = 0;
};
// The application's answer for a registering device; the output is used also beside an error.
using RegisterFunc = std::function<std::pair<RegisterOutput, std::optional<Error>>(const RegisterInput&)>;

struct NotifyObject {
  nlohmann::ordered_json Alarm;  // the alarm body's elements
  std::string DeviceID, ChannelID;
};

// A device's alarm as it reported it (root "Notify").
struct AlarmNotify {
  std::string CmdType, SN, DeviceID, AlarmPriority, AlarmMethod, AlarmTime, AlarmDescription, Longitude, Latitude;
  std::string AlarmType, EventType;  // Info/AlarmType and Info/AlarmTypeParam/EventType
};

struct Options {
  std::shared_ptr<conc::Clock> clock;   // default: the system clock
  std::filesystem::path snapshotFile;   // default: "temporary/.devices.dat" in the working folder
  std::chrono::milliseconds sweepEvery{5000};
  std::chrono::milliseconds subscribeEvery{60000};
  std::chrono::milliseconds snapshotEvery{60000};
  std::chrono::milliseconds answerWait{7000};  // a device's answer MESSAGE after its 200
  std::chrono::seconds catalogRetry{20};
  // Challenges not yet answered, one per device id and sender address; the oldest go first.
  std::chrono::seconds nonceLife{300};
  size_t maxNonces = 4096;
  size_t maxRegisterFailures = 4096;  // senders whose wrong passwords are being counted
  // A query, command or SUBSCRIBE without final answer fails then (also against a device that
  // keeps answering 100 Trying).
  std::chrono::milliseconds requestLimit{10000};
  size_t subscribeParallel = 8;  // devices whose subscriptions one renewal pass renews at once
  sip::ServerOptions sip;
  // Media sessions.
  std::filesystem::path streamSnapshotFile;  // default: "temporary/.streams.dat" in the working folder
  std::chrono::milliseconds streamSnapshotEvery{45000};
  std::string cmsURL;                         // the application's base address, handed to receivers
  std::chrono::milliseconds portBusyWait{50};  // before the next port when one is taken
  std::chrono::milliseconds inviteLimit{15000};  // an INVITE, BYE or INFO without final answer fails then
  // Voice broadcast and talk.
  std::chrono::milliseconds broadcastWait{7000};   // the device's INVITE after the Broadcast notification
  std::chrono::milliseconds talkAckWait{2000};     // the ACK of our answer
  std::chrono::milliseconds talkAcceptWait{10000}; // the device's TCP connection
  std::chrono::milliseconds talkIdle{10000};       // a talk no audio source took is closed then
  std::chrono::milliseconds talkIdleCheck{2000};
  std::chrono::milliseconds talkByeDelay{1000};    // the last audio drains before our BYE

  RegisterFunc onRegister;
  std::function<void(const IPC&, bool online, const std::string& reason)> onStatusChange;
  std::function<void(const std::vector<Channel>&)> onChannelUpdated;
  std::function<void(const IPC&)> onDeviceChange;
  std::function<void(const NotifyObject&)> onAlarm;
};

// Waiters released when a device's answer has been taken in.
class Observer {
 public:
  struct Waiter;
  // Registered before the request goes out, so an answer that overtakes the 200 still counts.
  std::shared_ptr<Waiter> Add(const std::string& id, asio::any_io_executor ex);
  asio::awaitable<std::vector<std::string>> Wait(std::shared_ptr<Waiter> w, std::chrono::milliseconds limit);
  void Notify(const std::string& id, std::vector<std::string> args = {});
  void Remove(const std::shared_ptr<Waiter>& w);
  size_t Len() const { return waiters_.size(); }

 private:
  std::multimap<std::string, std::shared_ptr<Waiter>> waiters_;
};

// SVAC settings of a channel.
struct ROIInfo {
  int64_t ROISeq = 0, TOPLeft = 0, BottomRight = 0, ROIQP = 0;
};
struct SVCEncodeParam {
  int64_t SVCSpaceDomainMode = 0, SVCTimeDomainMode = 0;
  std::string SSVCRatioValue;
};
struct SVCDecodeParam {
  int64_t SVCSTMMode = 0, SVCSpaceSupportMode = 0, SVCTimeSupportMode = 0;
};
struct SurveillanceParam {
  int64_t TimeShowFlag = 0, OSDShowFlag = 0, AlShowFlag = 0, GISShowFlag = 0;
};

// Writes the device snapshot; a state read later is never overwritten by one read earlier.
struct SnapshotWriter {
  std::mutex mu;
  uint64_t taken = 0;    // states read (on the strand)
  uint64_t written = 0;  // the newest on disk
  Result Write(uint64_t gen, const std::filesystem::path& file,
               const std::vector<std::pair<std::string, std::string>>& entries);
};

// The dialog of a device's 200 answer to an INVITE; ErrDeviceUnsupported without Call-ID, From or To.
std::expected<std::shared_ptr<StoreResp>, Error> NewStoreRespFromResp(const sip::Response& res);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // A device not heard from for longer is offline.
  static constexpr std::chrono::seconds kHeartbeatLimit{255};

  static std::shared_ptr<Server> NewServer(asio::any_io_executor ex, std::shared_ptr<Config> cfg, Options opts);
  ~Server();

  // Closes the sockets and listens again on UDP and TCP ":" + Port; the UDP port (the TCP
  // listener takes the same number).
  std::expected<uint16_t, std::string> Reload();
  void ReloadConfig();
  // Stops the loops, writes the snapshot and closes every socket.
  void Close();

  asio::any_io_executor Executor() const { return ex_; }
  std::shared_ptr<sip::Server> GetSipServer() const { return sip_; }
  // The client of the stream servers' control API (shared with the cascade side).
  base::HttpClient& Http() { return *http_; }
  DeviceDB& Store() { return *db_; }
  const Config& Conf() const { return *cfg_; }

  // Copies of the stored state, read on the strand (safe from any thread).
  std::optional<IPC> GetDevice(const std::string& id);
  std::vector<IPC> Devices();
  // The application lost an event of the device: when the device is next heard from, its
  // state is reported again and its details and catalog are asked anew. Safe from any thread.
  void Requery(const std::string& id);
  // A sweep pass and a renewal pass now (tests drive them with the clock).
  void SweepNow();
  void FlushSubscribeNow();
  // Writes the snapshot now; its error.
  Result WriteSnapshot();

  // Device operations: awaitables on the strand.
  asio::awaitable<Result> DeleteDevice(std::string id);
  asio::awaitable<Result> RefreshCatalog(std::string id);
  asio::awaitable<Result> GetDeviceStatus(std::string id);
  asio::awaitable<Result> DeviceInfoQuery(std::string id);
  asio::awaitable<std::expected<std::vector<Record>, Error>> DeviceRecordQuery(std::string id, std::string channel,
                                                                               Time start, Time end);
  asio::awaitable<Result> SubscriteAlarm(std::string id, std::string channel, bool subscribe);
  asio::awaitable<Result> SubscribeCatalog(std::string id, bool subscribe);
  asio::awaitable<Result> SubscribePosition(std::string id, bool subscribe);
  asio::awaitable<Result> PTZControll(std::string id, std::string channel, std::string cmd);
  asio::awaitable<Result> DeviceControll(std::string id, std::string channel, std::string cmd);
  asio::awaitable<Result> TeleBootControll(std::string id);
  asio::awaitable<Result> GuardControl(std::string id, std::string channel, bool arm);
  asio::awaitable<std::expected<std::vector<Preset>, Error>> SipDevicePresetQuery(std::string id, std::string channel);
  asio::awaitable<Result> HomePositionControl(std::string id, std::string channel, HomePosition hp);
  asio::awaitable<std::expected<std::optional<HomePosition>, Error>> HomePositionQuery(std::string id,
                                                                                       std::string channel);
  // ConfigDownload of one type ("BasicParam", "VideoParamOpt", ...); the stored sections after the wait.
  asio::awaitable<std::expected<nlohmann::ordered_json, Error>> SipConfigDownloadQuery(std::string id,
                                                                                       std::string channel,
                                                                                       std::string type);
  asio::awaitable<Result> SetDeviceCfgBasicParam(std::string id, std::string name, int64_t expiration,
                                                 int64_t interval, int64_t count);
  asio::awaitable<Result> SipSnapShotConfigControl(std::string id, std::string channel, int64_t num,
                                                   int64_t interval, std::string url, std::string session);
  asio::awaitable<Result> SipAlarmReportControl(std::string id, std::string channel, int64_t motion, int64_t field);

  // Asks the device for its catalog (up to the answer wait), then gives its channels; false for
  // an unknown device.
  asio::awaitable<std::pair<std::vector<Channel>, bool>> FindChannels(std::string id);
  std::optional<Channel> GetChannel(const std::string& id, const std::string& channel);
  Result SetDeviceNotfiyAddr(const std::string& id, const std::string& addr);
  // The answers of these four are not read: each ends with the MESSAGE's 200.
  asio::awaitable<Result> PTZPostioinQuery(std::string id, std::string channel);
  asio::awaitable<Result> PTZPrecisCtrl(std::string id, std::string channel, int64_t pan, int64_t tilt, int64_t zoom);
  asio::awaitable<Result> CruiseListQuery(std::string id, std::string channel);
  asio::awaitable<Result> CruiseQuery(std::string id, std::string channel, int64_t number);
  // Asks for one configuration type by its key ("base", "video", ...) without waiting for the answer.
  asio::awaitable<Result> ConfigQuery(std::string id, std::string channel, std::string key);
  // Asks for the basic parameters and gives the stored sections after the answer wait.
  asio::awaitable<std::expected<nlohmann::ordered_json, Error>> GetDeviceCfgBasicParam(std::string id);
  asio::awaitable<Result> ConfigSvacEncode(std::string id, std::string channel, int64_t roiFlag,
                                           std::vector<ROIInfo> regions, SVCEncodeParam svc);
  asio::awaitable<Result> ConfigSvacDecode(std::string id, std::string channel, SVCDecodeParam svc,
                                           SurveillanceParam sp);
  asio::awaitable<Result> SdCardQuery(std::string id, std::string channel);
  asio::awaitable<Result> SdCardReset(std::string id, std::string channel, int64_t card);

  // facade support
  // Asks the device for a key frame at once.
  asio::awaitable<Result> ForeIFrame(std::string id, std::string channel);
  // The key frame of the channel's live stream from the stream server's snapshot cache
  // (timestamp in Unix seconds); ErrStreamNotFound without a live stream or its server.
  asio::awaitable<std::expected<std::string, Error>> GetIFrame(std::string id, std::string channel,
                                                              int64_t timestamp);
  // end facade support

  // The cascade's relay check, asked before a registered device's MESSAGE is dispatched: (sender
  // id, the body's DeviceID, CmdType, request, transaction); true when the cascade side took the
  // request over, answer included. Set before the server starts.
  std::function<bool(const std::string&, const std::string&, const std::string&, const sip::RequestPtr&,
                     const sip::TransactionPtr&)>
      ScanUacTask;
  // Each accepted alarm of a device whose alarm flag is set, before onAlarm; called on the
  // strand, so it must not wait. Set before the server starts.
  std::function<void(const AlarmNotify&)> NotifyCasacdes;
  // Our own SIP address (From of every request to devices).
  const sip::Address& Addr() const { return addr_; }
  // Sends a MANSRTSP INFO with the body inside the dialog of the session under the key and
  // waits for the device's final answer.
  asio::awaitable<Result> RelayInfo(std::string key, std::string body);

  // ---- media sessions (stream.cc, play.cc, vaz.cc) ----
  StreamDB& Streams() { return *streams_; }
  // A copy of the live record of a channel.
  std::optional<Stream> GetLiveStream(const std::string& device, const std::string& channel);
  // Every record as its JSON text.
  std::map<std::string, std::string> GetLiveingStreams();
  void DeleteStreamByID(const std::string& key) { streams_->Delete(key); }
  std::string getSSRC(int64_t kind);
  static std::string ssrc2stream(const std::string& ssrc) { return SSRC2Stream(ssrc); }

  // Receivers in the stream server at addr ("host:port").
  asio::awaitable<std::expected<StreamData, Error>> SureApplyForLive(std::string addr, std::string name,
                                                                     std::string transport);
  asio::awaitable<std::expected<StreamData, Error>> applyForLive(uint32_t port, std::string addr, std::string name,
                                                                 std::string transport);
  asio::awaitable<std::expected<StreamData, Error>> tcpActiveLive(std::string addr, std::string name,
                                                                  std::string ip, std::string port);
  asio::awaitable<Result> CloseVAZStream(std::string addr, std::string name);

  // Invites the device for the record (its receiver exists); on failure the record is removed
  // when removeOnFail, else kept with Status false. A failed invitation closes its receiver.
  asio::awaitable<Result> SipPlay(std::shared_ptr<Stream> s, bool removeOnFail);
  // Ends the session under the key: receiver closed, record removed, BYE in its dialog.
  asio::awaitable<std::pair<int64_t, Result>> SipStopPlay(std::string key);
  asio::awaitable<Result> RecordPlayStop(std::string device, std::string name);
  // MANSRTSP inside the playback's dialog: "PLAY" with a scale, "PAUSE", or "PLAY" with a
  // Range from a moment (seconds from the start of the record).
  asio::awaitable<Result> PlaybackSpeed(std::string device, std::string channel, std::string name, float scale);
  asio::awaitable<Result> PlaybackPause(std::string device, std::string name);
  asio::awaitable<Result> PlaybackSeek(std::string device, std::string name, int64_t seconds);
  // Ends every stored session (devices get their BYE).
  asio::awaitable<void> StopAllStreams();

  // ---- voice broadcast and talk (broadcast.cc, talk.cc) ----
  // Asks the device to open a talk session; (media transport "tcp"/"udp", error). Empty
  // transport and no error when the device sent nothing within the wait.
  asio::awaitable<std::pair<std::string, Result>> SipBroadcast(std::string id, std::string channel);
  // Ends the talk with a BYE in its dialog; the talk is closed whatever the outcome.
  asio::awaitable<Result> HandlerBroadcastBye(std::string id, std::string channel);
  // On the strand: the device's talk session (nullptr without one), and closing it without BYE.
  std::shared_ptr<Talk> GetTalk(const std::string& id);
  void CloseTalk(const std::string& id, const std::shared_ptr<Talk>& t);
  size_t TalkCount();  // any thread
  // ---- record download into this process (download.cc) ----
  struct DownloadSession {
    std::string body;                  // the device's SDP answer
    std::shared_ptr<MediaConn> conn;   // the caller's from now on
  };
  // Opens a local socket on the next free port of the range and invites the device to send the
  // span there at the speed; the device's answer is kept under the stream name for the BYE.
  asio::awaitable<std::expected<DownloadSession, Error>> RecordDownload(std::string device, std::string channel,
                                                                       std::string name, int64_t speed, Time start,
                                                                       Time end, std::string transport);
  // The BYE in the kept dialog; the answer stays kept when the BYE fails.
  asio::awaitable<Result> RecordDownloadStop(std::string device, std::string name);

  // The media address of an SDP answer.
  static std::expected<std::pair<std::string, int64_t>, Error> decodeSDP2IPAndPort(const std::string& body);
  // The in-dialog response a BYE or INFO is made from; nullptr without dialog or address.
  sip::ResponsePtr NewRespFromStoreResp(const std::shared_ptr<StoreResp>& sresp, const IPC& d);

  // The sender of a request as its record; false without From user or Via.
  static bool parseDevicesFromReqeust(const sip::Request& req, Device& out);

 private:
  Server(asio::any_io_executor ex, std::shared_ptr<Config> cfg, Options opts);
  template <class T>
  struct Collector;
  Time Now() const { return clock_->WallNow(); }

  // Requests from devices.
  asio::awaitable<void> handlerRegister(sip::RequestPtr req, sip::TransactionPtr tx);
  asio::awaitable<void> handlerMessage(sip::RequestPtr req, sip::TransactionPtr tx);
  asio::awaitable<void> handlerNotify(sip::RequestPtr req, sip::TransactionPtr tx);
  asio::awaitable<void> afterRegister(std::shared_ptr<IPC> d, RegisterOutput out);
  // onRegister reads the application's store: on the blocking pool, never on this loop
  asio::awaitable<std::pair<RegisterOutput, std::optional<Error>>> askRegister(RegisterInput in);
  asio::awaitable<void> sipMessageKeepalive(sip::RequestPtr req, sip::TransactionPtr tx, std::shared_ptr<IPC> d,
                                            Device sender);
  void sipMessageCatalog(const std::shared_ptr<IPC>& d, const std::string& body);
  void handlerCatalogNotify(const std::shared_ptr<IPC>& d, const std::string& body);
  void handlerRecord(const std::shared_ptr<IPC>& d, const std::string& body);
  void alarmHandler(const std::shared_ptr<IPC>& d, sip::RequestPtr req, sip::TransactionPtr tx);
  void storePosition(const std::shared_ptr<IPC>& d, const std::string& body);
  asio::awaitable<void> mediaStatusBye(sip::RequestPtr req);
  void mergeConfig(const std::shared_ptr<IPC>& d, const std::string& body);
  // Whether the request came over the device's registered connection or from its address.
  bool fromRegisteredPeer(const IPC& d, const sip::Request& req) const;

  void statusChange(const std::shared_ptr<IPC>& d, bool online, const std::string& reason);
  void respond(const sip::RequestPtr& req, const sip::TransactionPtr& tx, int code, std::string reason,
               std::string body = {});
  void rejectAuth(const sip::RequestPtr& req, const sip::TransactionPtr& tx, const std::string& deviceID,
                  bool stale);
  bool verifyAuth(const sip::Request& req, sip::Authorization a, const std::string& user,
                  const std::string& password);
  // Wrong passwords, counted per sender address and device id.
  bool registerBlocked(const std::string& key);
  void registerFailed(const std::string& key);

  // Requests to devices.
  std::expected<sip::TransactionPtr, Error> sendTo(const IPC& d, const std::string& method,
                                                   const std::string& body, bool withToTag = false,
                                                   std::vector<sip::HeaderPtr> extra = {});
  // The final answer within the request limit.
  asio::awaitable<std::expected<sip::ResponsePtr, Error>> SipResponse(std::expected<sip::TransactionPtr, Error> tx);
  asio::awaitable<std::expected<sip::ResponsePtr, Error>> SipResponseWithin(sip::TransactionPtr tx,
                                                                           std::chrono::milliseconds limit);
  asio::awaitable<Result> wrapDefaultReq(const IPC& d, const std::string& body);
  asio::awaitable<Result> sipCatalog(std::shared_ptr<IPC> d);
  asio::awaitable<Result> sipDeviceInfo(std::shared_ptr<IPC> d);
  asio::awaitable<Result> sipDeviceStatus(std::shared_ptr<IPC> d);
  asio::awaitable<Result> subscribe(std::string id, std::string kind, bool on);
  // The device for a command: the error for a missing or unreachable one.
  std::expected<std::shared_ptr<IPC>, Error> commandTarget(const std::string& id, const Error& missing,
                                                           bool needOnline, const std::string& channel = {},
                                                           const Error& noChannel = {});
  asio::awaitable<Result> simpleCommand(std::shared_ptr<IPC> d, std::string body, std::string logMsg,
                                        bool withToTag);

  // Media.
  asio::awaitable<void> closeReceiver(std::shared_ptr<Stream> s);
  asio::awaitable<std::pair<int64_t, Result>> stopPlay(std::string key, bool bye);
  asio::awaitable<Result> sipPlayPush(std::shared_ptr<Stream> s, std::shared_ptr<IPC> d, Channel ch);
  asio::awaitable<void> handlerBye(sip::RequestPtr req, sip::TransactionPtr tx);
  asio::awaitable<void> handlerAck(sip::RequestPtr req, sip::TransactionPtr tx);
  asio::awaitable<void> handlerInvite(sip::RequestPtr req, sip::TransactionPtr tx);
  asio::awaitable<Result> handlerInviteDetail(std::shared_ptr<const sdp::Message> offer, sip::RequestPtr req,
                                              sip::TransactionPtr tx, Device sender);
  std::expected<uint16_t, Error> setTalkConn(const std::shared_ptr<Talk>& t, const IPC& d, const std::string& protocol,
                                             const std::string& mediaIP, int64_t mediaPort);
  asio::awaitable<void> timeoutClose(std::string id, std::shared_ptr<Talk> t);
  // Releases a SipBroadcast waiting on the device, when the request came from that device.
  void releaseBroadcast(const sip::Request& req, const std::string& id, std::string transport, std::string failure);
  void closeAllTalks();
  static std::string RegisteredHost(const IPC& d);
  asio::awaitable<Result> sendInDialog(std::shared_ptr<Stream> s, std::shared_ptr<IPC> d, std::string method,
                                       std::string contentType, std::string body, bool resendUDP,
                                       bool reportBye = false);
  asio::awaitable<Result> playbackInfo(std::string device, std::string name, std::string body);
  asio::awaitable<Result> infoInDialog(std::shared_ptr<IPC> d, std::shared_ptr<Stream> s, std::string body);
  struct VazReply {
    int status = 0;
    std::string body;
  };
  asio::awaitable<std::expected<VazReply, Error>> vazDo(int method, std::string url, std::string body);
  asio::awaitable<void> streamSnapshotLoop();
  // Restored sessions of a device that registered again: ended with a BYE.
  asio::awaitable<void> endRestoredStreams(std::string device);

  // Loops.
  asio::awaitable<void> sweepLoop();
  asio::awaitable<void> subscribeLoop();
  asio::awaitable<void> snapshotLoop();
  asio::awaitable<void> collectorLoop();
  asio::awaitable<bool> tick(std::chrono::milliseconds d);
  void sweepPass();
  asio::awaitable<void> flushSubscribe();
  asio::awaitable<void> renewSubscriptions(std::shared_ptr<IPC> d);
  // Ends the sessions under the keys, all at once.
  asio::awaitable<void> stopStreams(std::vector<std::string> keys);
  void deliverCatalog(const std::string& id, std::vector<std::shared_ptr<Channel>> list);
  void deliverRecords(const std::string& id, std::vector<Record> list);
  template <class F>
  auto onStrand(F f) -> decltype(f());

  asio::any_io_executor ex_;
  std::shared_ptr<Config> cfg_;
  Options opts_;
  std::shared_ptr<conc::Clock> clock_;
  std::shared_ptr<sip::Server> sip_;
  std::unique_ptr<DeviceDB> db_;
  std::shared_ptr<SnapshotWriter> writer_ = std::make_shared<SnapshotWriter>();
  sip::Address addr_;
  bool closed_ = false;
  std::shared_ptr<bool> alive_;  // loops end when this turns false

  Observer deviceInfoObserver_, deviceStatusObserver_, catalogObserver_, recordObserver_, presetObserver_,
      homePositionObserver_, configObserver_, deviceConfigObserver_, broadcastObserver_, ackObserver_;
  std::unique_ptr<Collector<std::shared_ptr<Channel>>> catalog_;
  std::unique_ptr<Collector<Record>> recordInfo_;
  std::list<std::weak_ptr<asio::steady_timer>> timers_;  // pending ticks, cancelled by Close

  sip::NonceBook nonces_;
  struct Bucket {
    double tokens = 6;
    Time last;
  };
  std::map<std::string, Bucket> limiter_;

  std::unique_ptr<StreamDB> streams_;
  std::atomic<int32_t> ssrc_{0};
  std::atomic<uint32_t> tcpTalkPort_{0};
  std::map<std::string, std::shared_ptr<Talk>> talks_;  // device id -> its talk (strand only)
  std::set<std::string> broadcasting_;                  // a SipBroadcast waits on these
  std::unique_ptr<base::HttpClient> http_;
  std::map<std::string, std::shared_ptr<StoreResp>> recordDownload_;  // stream name -> dialog; strand only

  // playback and cascade entries
 public:
  // MANSRTSP "PLAY" from the paused moment, in the playback's dialog.
  asio::awaitable<Result> PlaybackResume(std::string device, std::string name);
  // What Play takes besides the ids, the stream server's address and the stream name.
  struct PlayParams {
    std::string RTPIP;
    int64_t RTPPort = 0;
    int64_t T = 0;  // 0 live, 1 playback, 2 download
    Time StartAt{}, EndAt{};
    std::string MediaTransport;
    std::optional<std::string> CallID;  // the INVITE's, instead of a new one
    std::string FromTag;                // empty: a random one
  };
  // A session for a superior platform: the record is made here and started with SipPlay
  // (removed again on failure); the kept dialog, whose Body is the device's SDP answer. A
  // session already running gives "未收到响应".
  asio::awaitable<std::expected<std::shared_ptr<StoreResp>, Error>> Play(std::string device, std::string channel,
                                                                         std::string addr, std::string name,
                                                                         PlayParams p);
  struct CascadeDownloadParams {
    Time StartAt{}, EndAt{};
    std::string DownloadSpeed;  // written into the offer as it is
    int64_t RTPPort = 0;
    std::string RTPIP;
    std::optional<std::string> CallID;
  };
  // A download whose media go to a receiver the caller opened: only the INVITE exchange; the
  // device's answer is kept under the stream name for RecordDownloadStop; its SDP body.
  asio::awaitable<std::expected<std::string, Error>> CascadeRecordDownload(std::string name, std::string device,
                                                                           std::string channel, std::string transport,
                                                                           CascadeDownloadParams p);

 private:
  struct InviteParts {
    std::string offer, subject;
    std::string transport;               // of the Via; empty: the device's connection
    std::optional<std::string> fromTag;  // none: the builder's random one
    std::optional<std::string> callID;
    bool toDomain = false;               // To <channel>@Domain instead of the channel's URI
  };
  struct InviteAnswer {
    sip::ResponsePtr res;
    sip::TransactionPtr tx;
    std::chrono::steady_clock::duration waited{};
  };
  // The INVITE to a channel, Request-URI its catalog URI; an error when that does not parse.
  std::expected<sip::RequestPtr, Error> newInvite(const Channel& ch, const IPC& d, InviteParts p);
  // Sends it and waits for the final 200 (failures logged as failLog).
  asio::awaitable<std::expected<InviteAnswer, Error>> sendInvite(sip::RequestPtr req, std::shared_ptr<IPC> d,
                                                                 std::string failLog, std::string channel);
  void ackInvite(const InviteAnswer& a, const IPC& d);
};

}  // namespace gosip
