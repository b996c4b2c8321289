// The stream server's control API under /api: JSON over HTTP, no state of its own. Every route
// reads its input, asks the manager through IApiObserver and writes one of four reply forms.
//
//   api::HttpApiServer srv(manager, api::OptionsFromConfig(cfg.HttpApiConfig));
//   srv.AddRouter(*engine);   // once per engine (plain and TLS)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "vidadedav/pkg/base/api_records.h"
#include "vidadedav/pkg/base/event.h"
#include "vidadedav/pkg/base/stat_group.h"
#include "vidadedav/pkg/storage/storage.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace base {
class SnapCache;
}
namespace logic {
struct HttpApiConfig;
}

namespace api {

// What the API asks of the manager.
class IApiObserver {
 public:
  virtual ~IApiObserver() = default;
  virtual base::ApiCtrlDelRelayPushResp CtrlDelRelayPush(const base::ApiCtrlDelRelayPushReq& info) = 0;
  virtual base::ApiCtrlKickSessionResp CtrlKickSession(const base::ApiCtrlKickSessionReq& info) = 0;
  virtual base::ApiCtrlStartRtpPubResp CtrlStartPullRtp(const base::ApiCtrlStartPullRtpReq& info) = 0;
  virtual base::ApiCtrlStartRelayPullResp CtrlStartRelayPull(const base::ApiCtrlStartRelayPullReq& info) = 0;
  virtual base::ApiCtrlStartRelayPushResp CtrlStartRelayPush(const base::ApiCtrlStartRelayPushReq& info) = 0;
  virtual base::ApiCtrlStartRtpPubResp CtrlStartRtpPub(const base::ApiCtrlStartRtpPubReq& info) = 0;
  virtual base::ApiCtrlStopRelayPullResp CtrlStopRelayPull(const std::string& streamName) = 0;
  virtual vornikerrors::Error DelRelayRTP(const std::string& streamName, const std::string& callID,
                                          const std::string& network, const std::string& addr) = 0;
  virtual std::optional<base::FramesInfo> FrameInfoGroup(const std::string& streamName) = 0;
  // Fills in with the stored storage settings.
  virtual void GetConfig(base::SetConfigInput& in) = 0;
  virtual void RecordsNotify(const std::string& streamName, bool enabled) = 0;
  virtual vornikerrors::Error RelayRTP(const base::RelayRTPInput& in) = 0;
  virtual vornikerrors::Error ReloadConfig(const base::SetConfigInput& in) = 0;
  virtual vornikerrors::Error SetRTPDump(const std::string& streamName, bool on) = 0;
  virtual void Settings(const base::SettingsInput& in) = 0;
  virtual std::vector<base::StatGroup> StatAllGroup() = 0;
  virtual std::optional<base::StatGroup> StatGroup(const std::string& streamName) = 0;
  virtual base::MorvoInfo StatMorvoInfo() = 0;
  virtual bool StopRtpPub(const std::string& appName, const std::string& streamName) = 0;
};

// Who may call the API and where it finds its files.
struct HttpApiOptions {
  // Peers besides the host's own addresses: exact IPs ("10.0.0.7") or CIDR blocks
  // ("10.0.0.0/8", "fd00::/8").
  std::vector<std::string> allowed_addrs;
  // Origins whose cross-origin requests are answered ("https://ops.example"); "*" admits any.
  std::vector<std::string> allowed_origins;
  // Names and addresses of this server besides localhost and the host's interface addresses
  // (the configured LAN and WAN addresses): pages served from them, on any port, are answered.
  std::vector<std::string> own_names;
  // A stream token check (the players' vaz_secret in the raw query) for a stream name. A
  // recording file whose stream it admits is served to any peer and page; none: recording
  // files pass the gate like every route.
  std::function<bool(const std::string& streamName, const std::string& rawQuery)> stream_token;
  // Folder of the RTP dump files; empty: the working folder.
  std::string dump_dir;
  // The storage path set through the API must lie inside one of these (relative: from the
  // program's folder), and never in a system folder or one holding the program.
  std::vector<std::string> storage_roots{::storage::kDefaultPath};
  // The snapshot route asks the cache this often, this far apart, for a key frame.
  int snapshot_tries = 80;
  std::chrono::milliseconds snapshot_interval{100};
  // Longest hold of an RTP dump request.
  std::chrono::milliseconds max_dump_wait{300000};
  // Null: the process's snapshot cache.
  base::SnapCache* snap_cache = nullptr;
};

// The access settings of the http_api section (an empty storage root: the shipped one).
HttpApiOptions OptionsFromConfig(const logic::HttpApiConfig& c);

class HttpApiServer {
 public:
  explicit HttpApiServer(IApiObserver& observer, HttpApiOptions opt = {});
  HttpApiServer(const HttpApiServer&) = delete;
  HttpApiServer& operator=(const HttpApiServer&) = delete;

  // Opens the group /api on r and registers the 32 routes. The server must outlive r.
  void AddRouter(http::Router& r);

 private:
  IApiObserver& observer_;
  HttpApiOptions opt_;
};

}  // namespace api
