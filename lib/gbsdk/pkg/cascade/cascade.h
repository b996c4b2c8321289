// The side of the GB28181 library through which this server is a lower platform toward
// superior platforms: the platform records and their share selections, the stores of
// platforms and of RTP relays, and the cascade server that owns them. Registration toward a
// superior, catalog push and the relay of media and requests plug into the seams named below.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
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
}  // namespace gosip
namespace sip {
class Server;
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
  gosip::Channel Channel;
  std::string CustomID;  // "custom_id"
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

  std::string MarshalBinary() const;
  // The configured fields, the status text, the subscription flags and AllIn.
  static std::expected<std::shared_ptr<Cascade>, Error> UnmarshalBinary(std::string_view json);

 private:
  mutable std::mutex mu_;  // the status text and the built catalog
  std::string status_;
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
  Result PushChannelsWithCascade(const std::string& id);
  Result SetChannelWithCascade(const std::string& id, std::vector<std::shared_ptr<ShareChannel>> list, bool all);

  std::pair<std::shared_ptr<Cascade>, bool> GetCascade(const std::string& id) const;
  // Stops the SIP server and every platform's task.
  void Close();

  const Config& Conf() const { return cfg_; }
  uint16_t Port() const { return port_; }  // the bound cascade port; 0 when it could not be bound
  std::shared_ptr<sip::Server> Sip() const { return sip_; }
  std::shared_ptr<CascadeStorer> Platforms() const { return storer_; }
  std::shared_ptr<PusherStorer> Pushers() const { return pusherStorer_; }

 private:
  friend std::shared_ptr<CascadeServer> NewCascadeServer(boost::asio::any_io_executor, Config,
                                                         std::shared_ptr<gosip::Server>, std::shared_ptr<RedisClient>,
                                                         std::shared_ptr<CascadeStorer>, std::shared_ptr<PusherStorer>,
                                                         std::shared_ptr<AlarmChan>, GetVazApi, SipTrace);
  CascadeServer() = default;
  std::expected<std::shared_ptr<Cascade>, Error> selected(const std::string& id) const;

  // Seams of the registration, catalog and relay work; each does nothing yet.
  void startPlatform(const std::shared_ptr<Cascade>& c);       // registration and keep-alive ticks
  void unregisterPlatform(const std::shared_ptr<Cascade>& c);  // REGISTER with Expires 0, then its connection closed
  void closePlatformConn(const std::shared_ptr<Cascade>& c);   // its connection closed at once
  bool hasPlatformConn(const std::shared_ptr<Cascade>& c) const;
  void stopAllPusher(const std::string& platform);             // ends the platform's relays
  void notifyCatalogDelete(const std::shared_ptr<Cascade>& c, const std::string& deviceID);
  Result pushCatalog(const std::shared_ptr<Cascade>& c);       // builds the shared catalog, sends it
  void registerHandlers();                                     // the superior's requests
  void startAlarmTask();                                       // device alarms to subscribed superiors

  std::shared_ptr<CascadeStorer> storer_;
  std::shared_ptr<PusherStorer> pusherStorer_;
  std::pair<conc::Context, conc::CancelFunc> ctx_ = conc::WithCancel(conc::Background());
  std::shared_ptr<sip::Server> sip_;
  sip::Address addr_;  // "sipserver" <sip:ID@IP>
  Config cfg_;
  std::shared_ptr<gosip::Server> ss_;
  std::shared_ptr<AlarmChan> alarmNotify_;
  GetVazApi getVazApi_;
  std::shared_ptr<RedisClient> cache_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

// Builds the server and listens on the cascade port (UDP and TCP); a port that cannot be
// bound is logged and the server is still given.
std::shared_ptr<CascadeServer> NewCascadeServer(boost::asio::any_io_executor ex, Config cfg,
                                                std::shared_ptr<gosip::Server> ss, std::shared_ptr<RedisClient> redis,
                                                std::shared_ptr<CascadeStorer> storer,
                                                std::shared_ptr<PusherStorer> pushers,
                                                std::shared_ptr<AlarmChan> alarms, GetVazApi getVazApi,
                                                SipTrace trace);

}  // namespace cascade
