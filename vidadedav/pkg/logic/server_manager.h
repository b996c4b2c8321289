// The root object of the stream server: the listeners and HTTP engines, the map of stream
// groups, the routing of protocol sessions into groups with stream authentication, and the
// main loop that serves the groups' statistics and removal requests.
//
// This header stays light (no Asio, no router): the in-process start and the control API
// include it. Everything protocol-facing lives behind the manager's implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vidadedav/pkg/base/event.h"
#include "vidadedav/pkg/base/stat_group.h"
#include "vidadedav/pkg/base/api_records.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace logic {

struct Config;
class Group;
class INotifyHandler;
class ICustomizePubSessionContext;
class ICustomizeHookSessionContext;
class IAuthentication;

// Made by the host for every new input of a group made afterwards (unique key, stream name).
using OnHookSessionFn =
    std::function<std::shared_ptr<ICustomizeHookSessionContext>(const std::string& uniqueKey, const std::string& streamName)>;
// Changes a private copy of the configuration for one new group.
using ModConfigGroupCreatorFn = std::function<void(const std::string& appName, const std::string& streamName, logic::Config& conf)>;

struct Option {
  std::string ConfFilename;
  std::shared_ptr<logic::Config> Config;
  std::string ConfRawContent;
  std::shared_ptr<INotifyHandler> NotifyHandler;  // empty: the HTTP notifier
  ModConfigGroupCreatorFn ModConfigGroupCreator;
  std::shared_ptr<IAuthentication> Authentication;  // empty: SimpleAuthCtx over simple_auth
};
using ModOption = std::function<void(Option&)>;

// What the manager offers to code that embeds the stream server.
class Ividadedav {
 public:
  virtual ~Ividadedav() = default;
  virtual std::pair<std::shared_ptr<ICustomizePubSessionContext>, vornikerrors::Error> AddCustomizePubSession(
      const std::string& streamName) = 0;
  virtual base::ApiCtrlKickSessionResp CtrlKickSession(const base::ApiCtrlKickSessionReq& info) = 0;
  virtual base::ApiCtrlStartRelayPullResp CtrlStartRelayPull(const base::ApiCtrlStartRelayPullReq& info) = 0;
  virtual base::ApiCtrlStopRelayPullResp CtrlStopRelayPull(const std::string& streamName) = 0;
  virtual void DelCustomizePubSession(const std::shared_ptr<ICustomizePubSessionContext>& ctx) = 0;
  virtual void Dispose() = 0;
  virtual vornikerrors::Error RunLoop() = 0;
  virtual std::vector<base::StatGroup> StatAllGroup() = 0;
  virtual std::optional<base::StatGroup> StatGroup(const std::string& streamName) = 0;
  virtual base::MorvoInfo StatMorvoInfo() = 0;
  virtual void WithOnHookSession(OnHookSessionFn fn) = 0;
};

// The addresses the listeners really bound (port 0 in the configuration picks a free port);
// empty for a listener that is off or not listening.
struct BoundAddrs {
  std::string Rtmp;
  std::string Rtmps;
  std::string RtmpOverQuic;
  std::string Rtsp;
  std::string Rtsps;
  std::string WsRtsp;
  std::string Http;
  std::string Https;
};

class ServerManager final : public Ividadedav {
 public:
  explicit ServerManager(Option opt);
  ~ServerManager() override;
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // --- Ividadedav ---
  std::pair<std::shared_ptr<ICustomizePubSessionContext>, vornikerrors::Error> AddCustomizePubSession(
      const std::string& streamName) override;
  base::ApiCtrlKickSessionResp CtrlKickSession(const base::ApiCtrlKickSessionReq& info) override;
  base::ApiCtrlStartRelayPullResp CtrlStartRelayPull(const base::ApiCtrlStartRelayPullReq& info) override;
  base::ApiCtrlStopRelayPullResp CtrlStopRelayPull(const std::string& streamName) override;
  void DelCustomizePubSession(const std::shared_ptr<ICustomizePubSessionContext>& ctx) override;
  // Stops the listeners, the HTTP servers and every group, disposes the notify handler and
  // releases RunLoop. Safe from any thread; later calls do nothing.
  void Dispose() override;
  // Starts what construction made and serves the groups' channels until Dispose. Answers no
  // error after Dispose, or the listen error of the RTMP listener at once (everything
  // already started is stopped again, so the ports are free for a new manager).
  vornikerrors::Error RunLoop() override;
  std::vector<base::StatGroup> StatAllGroup() override;
  std::optional<base::StatGroup> StatGroup(const std::string& streamName) override;
  base::MorvoInfo StatMorvoInfo() override;
  void WithOnHookSession(OnHookSessionFn fn) override;

  // --- control operations behind the control API (server_manager_ctrl.cc) ---
  base::ApiCtrlDelRelayPushResp CtrlDelRelayPush(const base::ApiCtrlDelRelayPushReq& info);
  base::ApiCtrlStartRelayPushResp CtrlStartRelayPush(const base::ApiCtrlStartRelayPushReq& info);
  base::ApiCtrlStartRtpPubResp CtrlStartRtpPub(const base::ApiCtrlStartRtpPubReq& info);
  // The GB28181 play observer's form of CtrlStartRtpPub.
  base::ApiCtrlStartRtpPubResp StartRtpPub(const base::ApiCtrlStartRtpPubReq& info);
  // Always true; a missing group is nothing to do.
  bool StopRtpPub(const std::string& appName, const std::string& streamName);
  // TCP active: dials the device from the PS input's reserved port and reads it.
  base::ApiCtrlStartRtpPubResp CtrlStartPullRtp(const base::ApiCtrlStartPullRtpReq& info);
  // Cascade relay of the PS input's RTP: "UDP", "TCP" (dial target_addr) or "TCPA" (the
  // superior connects to tcpa_port within 30 s).
  vornikerrors::Error RelayRTP(const base::RelayRTPInput& info);
  vornikerrors::Error DelRelayRTP(const std::string& streamName, const std::string& callId, const std::string& network,
                                  const std::string& addr);
  vornikerrors::Error SetRTPDump(const std::string& streamName, bool on);
  void RecordsNotify(const std::string& streamName, bool enabled);
  void GetConfig(base::SetConfigInput& out);
  // Refuses a path that CheckStoragePath refuses; a failed file write leaves the old settings
  // in force.
  vornikerrors::Error ReloadConfig(const base::SetConfigInput& in);
  void Settings(const base::SettingsInput& in);
  std::optional<base::FramesInfo> FrameInfoGroup(const std::string& streamName);
  // Whether an absolute storage path may hold recordings: never "/", never a folder that holds
  // the working folder or the program, and inside http_api's storage_root when that is set.
  vornikerrors::Error CheckStoragePath(const std::string& absPath) const;

  // --- group map (each takes the manager lock itself) ---
  std::pair<std::shared_ptr<Group>, bool> GetOrCreateGroup(const std::string& appName, const std::string& streamName);
  std::shared_ptr<Group> GetGroup(const std::string& appName, const std::string& streamName);
  void DelGroup(const std::shared_ptr<Group>& group);
  size_t GroupCount();

  const std::shared_ptr<logic::Config>& GetConfig() const;
  const std::string& ServerStartTime() const;
  // Waits until RunLoop has started the listeners (true) or ended (false), at most timeoutMs.
  bool WaitRunning(int64_t timeoutMs);
  BoundAddrs GetBoundAddrs() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Applies the modifiers, in order, to an empty Option and builds the manager. A missing or
// unreadable configuration ends the process (status 1), as the command line expects.
std::shared_ptr<ServerManager> NewServerManager(const std::vector<ModOption>& modOptions);
inline std::shared_ptr<ServerManager> NewServerManager(std::initializer_list<ModOption> modOptions) {
  return NewServerManager(std::vector<ModOption>(modOptions));
}

}  // namespace logic
