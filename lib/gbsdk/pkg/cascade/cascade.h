// The side of the GB28181 library through which this server is a lower platform toward
// superior platforms: the platform records and their share selections, the stores of
// platforms and of RTP relays, and the cascade server that owns them. Registration toward a
// superior, catalog push and the relay of media and requests plug into the seams named below.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/pkg/conc/chan.h"
#include "lib/pkg/conc/context.h"
#include "lib/pkg/conc/map.h"

namespace gosip {
class Server;
struct NotifyObject;
struct AlarmNotify;
}  // namespace gosip
namespace sip {
class Server;
class Connection;
class Transaction;
}

namespace cascade {

using Error = std::string;
using Result = std::expected<void, Error>;
using Time = gosip::Time;

inline const Error ErrCascadeNotExist = "Cascade Not Exits or Register";
inline const Error ErrCascadeChannelNotExist = "Cascade Channel Not Exits";
inline const Error ErrCascadeCallIDNotExist = "Cascade CallID Not Exits";
inline const Error ErrCascadeNotSupport = "Cascade Not Suport";
inline const Error ErrRespIsNil = "resp is nil";
inline const Error ErrPlatformNotStored = "级联不存在";
inline const Error ErrPlatformOffline = "级联离线";

struct Config {
  std::string IP, Domain, ID;
  std::string Port;  // the cascade port: UDP and TCP on ":" + Port
  int64_t Start = 0, End = 0;  // RTP port range, both ends included
  std::string UserAgent;
};

// One entry of a platform's selection of shared channels.
struct ShareChannel {
  std::string PlatformChannelID;  // the application's channel id: identifies the entry
  std::string DeviceID, ChannelID;
  std::string CustomID;  // what the superior sees; empty: the channel id
  bool Enabled = false;
};

// One channel of the shared catalog as last built.
struct CascadeChannel {
  gosip::Channel Channel;  // DeviceID names its device
  std::string CustomID;    // "custom_id"
  bool DeviceOnline = true;
  bool IsOnline() const { return Channel.IsOnline(); }
};

// One item of the catalog as a superior reads it.
struct Item {
  std::string DeviceID;  // the custom ID
  std::string Name, Manufacturer, Model, Owner, CivilCode, Address;
  int64_t Parental = 0;
  std::string ParentID;
  int64_t Secrecy = 0, RegisterWay = 0;
  std::string Event;  // "DELETE" in a deletion notice
  std::string Status;
  std::string ChannelID;  // not written
};

// Where a platform's requests go and where its requests come from; set by its registration.
struct Link {
  std::optional<sip::Address> addr;      // the superior: ID@Domain
  std::optional<sip::Address> fromAddr;  // us toward it: UserName@Config.IP:local port
  std::shared_ptr<sip::Connection> conn;
  sip::NetAddr source;  // the superior's resolved address
  std::string localIP;  // the local host dialled from
  int64_t localPort = 0;  // chosen on the first connection when LocalPort is 0, then kept
};

// One superior platform. The configured fields are set before NewCascade and not changed
// afterwards; the live ones are atomics or sit behind the platform's lock.
class Cascade {
 public:
  std::string ID, UserName, Password, Domain;
  bool Enable = false;
  int64_t RegisterExpire = 0;  // seconds
  bool IsTCP = false;
  std::string Name;
  std::string RPort, RHost;
  std::string LocalIP;
  int64_t LocalPort = 0;
  bool EnableRecord = false, EnablePTZ = false;
  int32_t DirectorySize = 0;
  int64_t KeepaliveTimeSec = 0;
  Time CreateAt{};

  // Live state (not written in the serialised form except the status and subscriptions).
  std::atomic<bool> Online{false};
  // A registration is under way: the superior may already have sent its 200 and its first
  // requests while the registering task has not yet taken the answer in.
  std::atomic<bool> registering{false};
  std::atomic<bool> CatalogSubscireStatus{false}, AlarmSubscireStatus{false};
  std::atomic<int64_t> LastKeepAliveTime{0}, LastRegistryTime{0};  // Unix seconds
  std::atomic<int32_t> keepaliveFaildCount{0};
  std::string GetStatus() const;
  void SetStatus(std::string s);

  // The operator's selection and the share-all flag; f runs under the selection's lock.
  template <class F>
  auto WithSelection(F f) {
    std::lock_guard l(selectedShareChannelsLock);
    return f(selectedShareChannels, AllIn);
  }
  bool GetAllIn() const;
  // The shared catalog as last built; replaced whole.
  std::shared_ptr<const std::vector<CascadeChannel>> ShareChannels() const;
  void SetShareChannels(std::vector<CascadeChannel> list);

  // Starts the platform's tick task once; Close ends it.
  void Start(std::function<void(conc::Context)> tick);
  void Close();
  bool Closed() const;

  Link GetLink() const;
  // f changes the link under the platform's lock.
  void UpdateLink(const std::function<void(Link&)>& f);
  // Catalog sends in flight (a bound on what a superior's queries start).
  std::atomic<int> catalogSends{0};

  std::string MarshalBinary() const;
  // The configured fields, the status text, the subscription flags and AllIn.
  static std::expected<std::shared_ptr<Cascade>, Error> UnmarshalBinary(std::string_view json);

 private:
  mutable std::mutex mu_;  // the status text, the link and the built catalog
  std::string status_;
  Link link_;
  std::shared_ptr<const std::vector<CascadeChannel>> shareChannels_;
  mutable std::mutex selectedShareChannelsLock;
  std::vector<ShareChannel> selectedShareChannels;
  bool AllIn = false;
  std::once_flag once_;
  std::pair<conc::Context, conc::CancelFunc> ctx_ = conc::WithCancel(conc::Background());
};

// One media relay toward a superior, keyed by the Call-ID of the superior's INVITE.
struct Pusher {
  std::string StreamName, TargetAddr;
  bool IsTCP = false;
  std::string Key, VazAddr, CallID, CascadeID;
  int64_t Type = 0;  // 1 live, 2 playback or download, 3 download, 4 broadcast
  std::string Network;
  std::string Sdp;  // bytes
  std::string AType;
  int64_t TCPAPort = 0;  // "tcpa_port": where the stream server waits for a TCPA superior (written when set)
  std::string MarshalBinary() const;
  static std::expected<Pusher, Error> UnmarshalBinary(std::string_view json);
};

template <class V>
class Storer {
 public:
  using MapType = conc::Map<std::string, V>;
  virtual ~Storer() = default;
  virtual void Delete(const std::string& key) = 0;
  virtual std::pair<V, bool> Load(const std::string& key) const = 0;
  virtual void Range(const std::function<bool(const std::string&, const V&)>& visit) const = 0;
  virtual void Store(const std::string& key, V v) = 0;
  // Replaces the whole map.
  virtual void StoreAll(std::shared_ptr<MapType> m) = 0;
};
using CascadeStorer = Storer<std::shared_ptr<Cascade>>;
using PusherStorer = Storer<std::shared_ptr<Pusher>>;

// A store over one concurrent map, which StoreAll swaps for another.
template <class V>
class MapDB : public Storer<V> {
 public:
  using typename Storer<V>::MapType;
  MapDB() : map_(std::make_shared<MapType>()) {}
  void Delete(const std::string& key) override { current()->Delete(key); }
  std::pair<V, bool> Load(const std::string& key) const override { return current()->Load(key); }
  void Range(const std::function<bool(const std::string&, const V&)>& visit) const override {
    current()->Range([&](const std::string& k, const V& v) { return visit(k, v); });
  }
  void Store(const std::string& key, V v) override { current()->Store(key, v); }
  void StoreAll(std::shared_ptr<MapType> m) override { std::atomic_store(&map_, m ? m : std::make_shared<MapType>()); }

 private:
  std::shared_ptr<MapType> current() const { return std::atomic_load(&map_); }
  std::shared_ptr<MapType> map_;
};
using CascadeDB = MapDB<std::shared_ptr<Cascade>>;
using PusherDB = MapDB<std::shared_ptr<Pusher>>;

// The Redis client handed through; this system has none.
class RedisClient;

namespace store {
// Whether the stores mirror into Redis: the first call decides, later calls do nothing.
void SetWithRedis(bool on);
bool WithRedis();
}  // namespace store

namespace pushercache {
inline constexpr const char* kHash = "gbcms:pushers:info";
// The relay store as the cascade server uses it: the memory store, mirrored into the Redis
// hash while mirroring is on.
class Cache : public PusherStorer {
 public:
  Cache(std::shared_ptr<PusherStorer> db, std::shared_ptr<RedisClient> redis);
  void Delete(const std::string& key) override;
  std::pair<std::shared_ptr<Pusher>, bool> Load(const std::string& key) const override;
  void Range(const std::function<bool(const std::string&, const std::shared_ptr<Pusher>&)>& visit) const override;
  void Store(const std::string& key, std::shared_ptr<Pusher> p) override;
  void StoreAll(std::shared_ptr<MapType> m) override;
  // The relays to start with: empty while mirroring is off.
  std::shared_ptr<MapType> LoadAll() const;

 private:
  std::shared_ptr<PusherStorer> db_;
  std::shared_ptr<RedisClient> redis_;
};
}  // namespace pushercache

// (the chosen stream server's LAN IP and HTTP port joined by a colon, its LAN IP, error)
using GetVazApi = std::function<std::tuple<std::string, std::string, std::optional<Error>>()>;
using AlarmChan = conc::Chan<std::shared_ptr<gosip::NotifyObject>>;

using SipTrace = std::function<void(const std::string&)>;

// Periods and bounds; the defaults are the system's, tests shorten them.
struct Options {
  std::shared_ptr<conc::Clock> clock;  // Unix seconds of the ticks; default: the system clock
  std::chrono::milliseconds tick{3000};
  std::chrono::milliseconds pauseDisabled{5000};
  std::chrono::milliseconds pauseFailed{20000};    // after a failed registration
  std::chrono::milliseconds answerLimit{10000};    // a superior's or a device's final answer
  std::chrono::milliseconds dialLimit{5000};
  std::chrono::milliseconds relayTaskLife{60000};  // a relay entry for a device's answers
  std::chrono::milliseconds progressEvery{1000};   // download progress polls
  std::chrono::milliseconds tcpaWaitLive{3000}, tcpaWaitPlayback{2000};
  int maxCatalogSends = 2;      // per platform at once; more queries get the 200 only
  size_t maxAlarmQueue = 512;   // alarms waiting to be forwarded; more are dropped
  size_t maxTalkBye = 1024;     // kept device BYEs of relayed broadcasts
};

class Uac;
class Timers;

// The server toward superior platforms: one per process.
class CascadeServer : public std::enable_shared_from_this<CascadeServer> {
 public:
  ~CascadeServer();

  // The operations the facade forwards.
  // Adds the entry, or takes its Enabled flag into every entry with its PlatformChannelID.
  Result AddChannelWithCascade(const std::string& id, ShareChannel ch);
  // Ends the platform's relays and tick task, unregisters it when online, removes it; an
  // unknown id is no error.
  void DelCascade(const std::string& id);
  // Disables the entries of the application's channel; the superior hears of it when it
  // holds a catalog subscription and the platform does not share everything.
  Result DelChannelWithCascade(const std::string& id, const std::string& channel);
  Result EditCustomIDWithCascade(const std::string& id, const std::string& channel, const std::string& customID);
  // Every platform, by RHost in descending byte order.
  std::vector<std::shared_ptr<Cascade>> GetCascades() const;
  // Stores the platform (a platform stored under its id before is stopped) and starts it.
  std::expected<std::shared_ptr<Cascade>, Error> NewCascade(std::shared_ptr<Cascade> c);
  // Builds the shared catalog and pushes it by NOTIFY; waits for the sends (call it off the
  // event loops, as the application's handlers run).
  Result PushChannelsWithCascade(const std::string& id);
  Result SetChannelWithCascade(const std::string& id, std::vector<std::shared_ptr<ShareChannel>> list, bool all);

  std::pair<std::shared_ptr<Cascade>, bool> GetCascade(const std::string& id) const;
  // Stops the SIP server and every platform's task.
  void Close();

  const Config& Conf() const { return cfg_; }
  const Options& Opts() const { return opt_; }
  uint16_t Port() const { return port_; }  // the bound cascade port; 0 when it could not be bound
  std::shared_ptr<sip::Server> Sip() const { return sip_; }
  std::shared_ptr<CascadeStorer> Platforms() const { return storer_; }
  std::shared_ptr<PusherStorer> Pushers() const { return pusherStorer_; }
  std::shared_ptr<Uac> GetUac() const { return uac_; }
  boost::asio::any_io_executor Executor() const;

  // ---- registration and keep-alive (register.cc) ----
  boost::asio::awaitable<Result> Register2(std::shared_ptr<Cascade> c, bool reg);
  boost::asio::awaitable<Result> cascadeKeepalive2(std::shared_ptr<Cascade> c);
  void CascadeOnLine(const std::shared_ptr<Cascade>& c);
  // Whether the platform is online, once a registration under way has settled (bounded wait):
  // a superior's request that follows its own 200 at once must not find the platform offline.
  boost::asio::awaitable<bool> Settled(std::shared_ptr<Cascade> c);
  void CascadeOFFLine(const std::shared_ptr<Cascade>& c);
  // The platform a superior's request comes from: the From user is its ID, its registration
  // started and the request came from its host.
  std::expected<std::shared_ptr<Cascade>, Error> parseCascadeFromRequest(const sip::Request& req) const;
  static std::expected<int64_t, Error> getExpiresFromReq(const sip::Request& req);

  // ---- catalog (catalog.cc) ----
  boost::asio::awaitable<std::vector<CascadeChannel>> getDeviceAndChannel();
  // The platform's catalog items (also kept as its shareChannels); "级联离线" when offline.
  boost::asio::awaitable<std::expected<std::vector<CascadeChannel>, Error>> SyncCascadeCatalog(
      std::shared_ptr<Cascade> c);
  boost::asio::awaitable<void> SendSliceSCatalogBySize(std::shared_ptr<Cascade> c, std::vector<CascadeChannel> items,
                                                      std::string method, int64_t sn);

  // ---- relays (bye.cc) ----
  // Ends every relay of the platform; waits for the stream server and the devices.
  boost::asio::awaitable<void> StopAllPusher(std::string platform);
  boost::asio::awaitable<Result> stopPlay(std::shared_ptr<Pusher> p);

 private:
  friend std::shared_ptr<CascadeServer> NewCascadeServer(boost::asio::any_io_executor, Config,
                                                         std::shared_ptr<gosip::Server>, std::shared_ptr<RedisClient>,
                                                         std::shared_ptr<CascadeStorer>, std::shared_ptr<PusherStorer>,
                                                         std::shared_ptr<AlarmChan>, GetVazApi, SipTrace, Options);
  CascadeServer() = default;
  std::expected<std::shared_ptr<Cascade>, Error> selected(const std::string& id) const;
  template <class A>
  void spawn(A a, const char* what);

  // register.cc
  void startPlatform(const std::shared_ptr<Cascade>& c);
  boost::asio::awaitable<void> tickTask(std::shared_ptr<Cascade> c, conc::Context ctx);
  boost::asio::awaitable<Result> connectCascade(std::shared_ptr<Cascade> c);
  boost::asio::awaitable<Result> sendKeepalive(std::shared_ptr<Cascade> c);
  void closePlatformConn(const std::shared_ptr<Cascade>& c);
  // A request to the platform: Request-URI and To its address, From ours (new tag), one Via
  // for its transport; nullptr before its registration started.
  sip::RequestPtr newPlatformRequest(const Cascade& c, const Link& l, const std::string& method,
                                     std::string contentType, std::string body) const;
  struct Answer {
    bool sent = false;
    sip::ResponsePtr res;       // the final answer, when one came
    std::optional<Error> err;   // the send error, or what WaitFinal reports for a missing or non-200 answer
  };
  boost::asio::awaitable<Answer> requestAndWait(sip::RequestPtr req);
  // Forwards the superior's request to the channel's device with a relay entry for the
  // device's answers (channel id and command as its key).
  boost::asio::awaitable<Result> NotifyTransferToDevice(std::shared_ptr<Cascade> c, sip::RequestPtr req,
                                                        std::string cmd, CascadeChannel ch);

  // catalog.cc
  void handlerCascadeMessage(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<void> onMessage(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<void> cascadeCatalog(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx, int64_t sn);
  boost::asio::awaitable<void> handlerDeviceInfo(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx, int64_t sn);
  boost::asio::awaitable<void> handlerRecordInfo(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<void> handlerPresetQuery(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<void> handlerCasecadeControll(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<Result> pushCatalog(std::shared_ptr<Cascade> c);
  boost::asio::awaitable<void> notifyCatalogDelete(std::shared_ptr<Cascade> c, std::string deviceID);
  // One catalog message (MESSAGE answer or NOTIFY push) and its answer.
  boost::asio::awaitable<void> sendCatalogReq(std::shared_ptr<Cascade> c, std::string method, std::string body);
  boost::asio::awaitable<void> sendSlices(std::shared_ptr<Cascade> c, std::vector<Item> items, std::string method,
                                          int64_t sn);

  // subscribe.cc
  boost::asio::awaitable<void> handlerSubscire(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  void onDeviceAlarm(const gosip::AlarmNotify& a);
  void startAlarmTask();
  void queueAlarm(std::string body, bool fromQueue);
  boost::asio::awaitable<void> alarmWorker();

  // invite.cc
  boost::asio::awaitable<void> handlerCascadeInvite(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<void> serveMedia(std::shared_ptr<Cascade> c, sip::RequestPtr req,
                                          std::shared_ptr<sip::Transaction> tx, int kind);

  // bye.cc
  boost::asio::awaitable<void> handlerCascadeBye(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<void> handlerAck(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<void> handlerInfo(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<void> handlerBroadcast(sip::RequestPtr req, std::shared_ptr<sip::Transaction> tx);

  void registerHandlers();

  std::shared_ptr<CascadeStorer> storer_;
  std::shared_ptr<PusherStorer> pusherStorer_;
  std::pair<conc::Context, conc::CancelFunc> ctx_ = conc::WithCancel(conc::Background());
  std::shared_ptr<sip::Server> sip_;
  sip::Address addr_;  // "sipserver" <sip:ID@IP>
  Config cfg_;
  Options opt_;
  std::shared_ptr<gosip::Server> ss_;
  std::shared_ptr<AlarmChan> alarmNotify_;
  GetVazApi getVazApi_;
  std::shared_ptr<RedisClient> cache_;
  std::shared_ptr<Uac> uac_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  struct AlarmQueue;
  std::shared_ptr<AlarmQueue> alarms_;
  std::shared_ptr<Timers> timers_;
  friend Timers& ServerTimers(const CascadeServer& s);
};

// Builds the server and listens on the cascade port (UDP and TCP); a port that cannot be
// bound is logged and the server is still given.
std::shared_ptr<CascadeServer> NewCascadeServer(boost::asio::any_io_executor ex, Config cfg,
                                                std::shared_ptr<gosip::Server> ss, std::shared_ptr<RedisClient> redis,
                                                std::shared_ptr<CascadeStorer> storer,
                                                std::shared_ptr<PusherStorer> pushers,
                                                std::shared_ptr<AlarmChan> alarms, GetVazApi getVazApi,
                                                SipTrace trace, Options opt = {});

}  // namespace cascade
