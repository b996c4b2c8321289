// The stream server's own small GB28181 signalling server: devices register with it (digest),
// report keep-alives and catalogs; it invites a channel's video into the stream server's
// program-stream receiver, ends calls and steers cameras. Nothing is stored on disk.
//
// Everything SIP runs on one event loop (the SIP endpoint's); the HTTP routes call the
// operations from their own threads and wait for the device's answer there. Device and
// channel records are guarded by one lock, never held across I/O.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/gbsdk/pkg/gosip/s/auth.h"
#include "lib/gbsdk/pkg/gosip/s/server.h"
#include "vidadedav/pkg/base/event.h"
#include "vidadedav/pkg/gb28181/sip/gb_types.h"

namespace gbsip {

using Time = std::chrono::system_clock::time_point;

struct MediaConfig {
  std::string MediaIp;
  uint16_t ListenPort = 0;             // read by nothing here
  uint16_t MultiPortMaxIncrement = 0;  // read by nothing here
};

struct Config {
  bool Enable = false;
  std::string ListenAddr;
  std::string SipIP;
  uint16_t SipPort = 0;
  std::string Serial;
  std::string Realm;
  std::string Username;
  std::string Password;
  int64_t KeepaliveInterval = 0;  // seconds
  bool QuickLogin = false;
  bool SipLogClose = false;
  gbsip::MediaConfig MediaConfig;
  uint32_t MaxConnsPerIp = 0;  // TCP connections from one address; 0: the SIP library's default
};

// What the server needs of the stream server (the manager).
class IPlayObserver {
 public:
  virtual ~IPlayObserver() = default;
  virtual base::ApiCtrlStartRtpPubResp StartRtpPub(const base::ApiCtrlStartRtpPubReq& req) = 0;
  virtual bool StopRtpPub(const std::string& appName, const std::string& streamName) = 0;
};

struct ChannelInfo {
  std::string ChannelId, ParentId, Name, Manufacturer, Model, Owner, CivilCode, Address;
  int64_t Port = 0, Parental = 0, SafetyWay = 0, RegisterWay = 0, Secrecy = 0;
  std::string Status, Longitude, Latitude;
  std::string StreamName;
  std::string serial;  // six-digit SSRC serial
  uint32_t sn = 0;     // SN of control commands
};

struct Device;

struct Channel {
  Device* device = nullptr;  // the owner (which outlives its channels)
  Time GpsTime{};
  uint16_t number = 0;  // invitation counter
  sip::RequestPtr ackReq;
  PlayInfo playInfo;
  ChannelInfo info;
  Config conf;
  std::string GetCallId() const;
};

struct Device {
  std::string Id, Name, Manufacturer, Model, Owner;
  Time RegisterTime{}, UpdateTime{}, LastKeepaliveAt{};
  std::string Status;  // "REGISTER", "ONLINE", "OFFLINE"
  uint32_t sn = 0;
  sip::Address addr;
  std::string sipIP, mediaIP;
  sip::NetAddr NetAddr;
  std::shared_ptr<sip::Connection> conn;  // where the device registered: requests leave by it
  std::map<std::string, std::shared_ptr<Channel>> channelMap;
  Time lastSyncTime{};
  Time GpsTime{};
  std::string Longitude, Latitude;
  Config conf;
  std::string network;  // "udp" or "tcp"
};

struct ServerOptions {
  std::function<Time()> now;  // default: the system clock
  std::chrono::milliseconds sweepEvery{30000};
  std::chrono::seconds nonceLife{300};
  size_t maxNonces = 4096;  // challenges not yet answered
  // Longest wait for a device's final answer to one of our requests.
  std::chrono::milliseconds answerLimit{30000};
  sip::ServerOptions sip;  // without a logger: the one sip_log_close chooses
};

// 16 lower-case hexadecimal digits of the 8-byte PTZ command.
struct Ptz {
  bool ZoomOut = false, ZoomIn = false, Up = false, Down = false, Left = false, Right = false;
  uint8_t Speed = 0;
  std::string Pack() const;
};
struct Fi {
  bool IrisIn = false, IrisOut = false, FocusNear = false, FocusFar = false;
  uint8_t Speed = 0;
  std::string Pack() const;
};
struct Preset {
  uint8_t Cmd = 0, Point = 0;
  std::string Pack() const;
};

struct InviteOptions {
  int64_t Start = 0, End = 0;
  std::string ssrc;
  uint32_t SSRC = 0;
  uint16_t MediaPort = 0;
  bool IsLive() const { return Start == 0 || End == 0; }
  std::string String() const;
  void CreateSSRC(const std::string& serial, uint16_t number);
};

// The offer of a live invitation (lines joined by CR LF).
std::string BuildOffer(const std::string& channelId, const std::string& mediaIP, const InviteOptions& o,
                       const std::string& network);
// Whether a channel may be invited: a 20-character camera id (type 131 or 132), not OFF, not parental.
bool CanInvite(const ChannelInfo& c);
// n characters of the alphabet drawn from the secure random source.
std::string randStringBySoure(const std::string& alphabet, size_t n);
// The record's XML as GB2312-declared text, one space of indent per level.
std::string XmlEncode(const std::string& root, const std::vector<std::pair<std::string, std::string>>& children);

class GB28181Server final : public IGbObserver, public std::enable_shared_from_this<GB28181Server> {
 public:
  static std::shared_ptr<GB28181Server> NewGB28181Server(IPlayObserver* observer, Config conf,
                                                         boost::asio::any_io_executor ex, ServerOptions opts = {});
  ~GB28181Server() override;

  // Opens the UDP and TCP listeners and starts the liveness sweep; the listen error.
  std::expected<void, std::string> Start();
  // Stops both listeners and the sweep; later calls do nothing.
  void Dispose();

  // --- IGbObserver (from any thread but the SIP loop's) ---
  DeviceInfos GetDeviceInfos() override;
  ResCode PtzDirection(const gbsip::PtzDirection& req) override;
  ResCode PtzFi(const gbsip::PtzFi& req) override;
  ResCode PtzPreset(const gbsip::PtzPreset& req) override;
  ResCode PtzStop(const gbsip::PtzStop& req) override;
  ResCode PtzZoom(const gbsip::PtzZoom& req) override;
  std::pair<RespPlay, ResCode> StartPlay(ReqPlay req) override;
  ResCode StopPlay(ReqStop req) override;
  ResCode UpdateAllNotify() override;
  ResCode UpdateNotify(const std::string& deviceId) override;

  // A copy of the device record (channels copied too); none when unknown.
  std::optional<Device> FindDevice(const std::string& id);
  std::optional<Channel> FindChannel(const std::string& deviceId, const std::string& channelId);
  void NotifyClose(const std::string& streamName);
  // One liveness pass now (tests move the clock instead of waiting).
  void SweepNow();
  const Config& Conf() const { return conf_; }
  uint16_t UDPPort() const;
  size_t DeviceCount();

 private:
  GB28181Server(IPlayObserver* observer, Config conf, boost::asio::any_io_executor ex, ServerOptions opts);
  Time Now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }
  bool authOn() const { return !conf_.Username.empty() || !conf_.Password.empty(); }

  // SIP handlers (on the SIP loop).
  void OnRegister(sip::RequestPtr req, sip::TransactionPtr tx);
  void OnMessage(sip::RequestPtr req, sip::TransactionPtr tx);
  void OnNotify(sip::RequestPtr req, sip::TransactionPtr tx);
  void OnBye(sip::RequestPtr req, sip::TransactionPtr tx);
  void respond(const sip::RequestPtr& req, const sip::TransactionPtr& tx, int code, std::string reason,
               bool registerLog = false);
  void authUnauthorized(const sip::RequestPtr& req, const sip::TransactionPtr& tx, const std::string& id);
  void afterRegister(const std::string& id, const sip::Request& req);

  // Device records (mu_ held).
  std::shared_ptr<Device> StoreDevice(const std::string& id, const sip::Request& req);
  void RecoverDevice(Device& d, const sip::Request& req);
  void UpdateChannels(Device& d, const std::vector<ChannelInfo>& items);
  void addOrUpdateChannel(Device& d, const ChannelInfo& item);
  void statusCheck();

  // Requests to devices (coroutines on the SIP loop).
  sip::RequestPtr CreateRequest(Device& d, const std::string& method, const std::string& userAgent,
                                const sip::Address& target);
  boost::asio::awaitable<std::expected<sip::ResponsePtr, std::string>> requestAnswer(sip::RequestPtr req);
  boost::asio::awaitable<void> syncChannels(std::string id);
  boost::asio::awaitable<int> Catalog(std::string id);
  boost::asio::awaitable<std::expected<bool, std::string>> Invite(std::string deviceId, std::string channelId,
                                                                 PlayInfo play, uint16_t mediaPort);
  boost::asio::awaitable<std::expected<void, std::string>> sipMessage(std::string deviceId, std::string channelId,
                                                                      std::string cmd);
  boost::asio::awaitable<void> sweepLoop();
  // Runs a coroutine on the SIP loop and waits for it (never call from that loop).
  template <class T>
  T await(boost::asio::awaitable<T> a);
  ResCode ptz(const std::string& deviceId, const std::string& channelId, std::string cmd);
  sip::Address channelAddress(const Device& d, const Channel& c) const;

  IPlayObserver* obServer_;
  Config conf_;
  ServerOptions opts_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<sip::Server> sip_;
  sip::NonceBook deviceNonce_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::once_flag once_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  struct Sweep;
  std::shared_ptr<Sweep> sweep_;
};

}  // namespace gbsip
